// The right large pages need on Windows, shared by every allocation that asks for them.
#pragma once

// Enables the lock-memory privilege in the process's token; false when the account
// does not hold it or the token cannot be changed.
bool enable_lock_memory_privilege();
