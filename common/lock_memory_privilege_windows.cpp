/*
 * Turns on SeLockMemoryPrivilege in the process's own token and reports whether that really took
 * effect.
 */
#include "lock_memory_privilege_windows.h"

#include <windows.h>

bool enable_lock_memory_privilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled = LookupPrivilegeValueA(nullptr, "SeLockMemoryPrivilege", &privileges.Privileges[0].Luid) &&
                   AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // AdjustTokenPrivileges succeeds even when the account lacks the privilege.
    enabled = enabled && GetLastError() == ERROR_SUCCESS;
    // Closed only after GetLastError is read, as another call may overwrite the error code; a
    // failed lookup comes through here too.
    CloseHandle(token);
    return enabled;
}
