"""The processor's own CPUID answers, for the identity and the hypervisor that Python
cannot ask for: a few bytes of machine code in a page of their own, called through
ctypes, on 64-bit x86 only.

A system that refuses executable memory (a hardened kernel, a strict policy) leaves
the answers unknown; nothing here may stop a measurement.
"""
import ctypes
import platform
import sys

# void cpuid(uint32 leaf, uint32 subleaf, uint32 registers[4]), writing EAX, EBX, ECX,
# EDX; RBX is saved, as both calling conventions require. System V passes the
# arguments in EDI, ESI, RDX:
#   push rbx; mov eax, edi; mov ecx, esi; mov r8, rdx; cpuid
#   mov [r8], eax; mov [r8+4], ebx; mov [r8+8], ecx; mov [r8+12], edx; pop rbx; ret
SYSTEM_V_STUB = bytes.fromhex("53 89f8 89f1 4989d0 0fa2 418900 41895804 41894808 4189500c 5b c3")
# Windows passes them in ECX, EDX, R8:
#   push rbx; mov eax, ecx; mov ecx, edx; cpuid; (the same stores); pop rbx; ret
WINDOWS_STUB = bytes.fromhex("53 89c8 89d1 0fa2 418900 41895804 41894808 4189500c 5b c3")

HYPERVISOR_BIT = 1 << 31  # leaf 1, ECX: running under a hypervisor
HYPERVISOR_LEAF = 0x40000000

PAGE_BYTES = 4096
PROT_READ, PROT_WRITE, PROT_EXEC = 1, 2, 4
MAP_PRIVATE, MAP_ANONYMOUS = 0x02, 0x20
MEM_COMMIT_AND_RESERVE, PAGE_READWRITE, PAGE_EXECUTE_READ = 0x3000, 0x04, 0x20

_instruction = []  # the callable, made once: its page is kept for the process's life


def decode_signature(eax):
    """(family, model, stepping) from leaf 1's EAX, with the extended fields counted
    as the vendors define them: the extended family on top of base family 15 only, the
    extended model for base families 6 and 15."""
    stepping = eax & 0xF
    base_model = (eax >> 4) & 0xF
    base_family = (eax >> 8) & 0xF
    family = base_family + ((eax >> 20) & 0xFF if base_family == 15 else 0)
    model = base_model + ((eax >> 16) & 0xF) * 16 if base_family in (6, 15) else base_model
    return family, model, stepping


def register_text(*registers):
    """The ASCII that CPUID leaves spell in registers, four bytes each, less padding."""
    text = b"".join(register.to_bytes(4, "little") for register in registers)
    return text.rstrip(b"\0 ").decode("ascii", errors="replace").strip() or None


def identify(cpuid):
    """{vendor, family, model, stepping} and the hypervisor vendor (None on bare metal)
    from a cpuid(leaf, subleaf) -> (eax, ebx, ecx, edx) callable."""
    highest, ebx, ecx, edx = cpuid(0, 0)
    identity = {"vendor": register_text(ebx, edx, ecx), "family": None, "model": None,
                "stepping": None}
    hypervisor = None
    if highest >= 1:
        eax, _, features, _ = cpuid(1, 0)
        identity["family"], identity["model"], identity["stepping"] = decode_signature(eax)
        if features & HYPERVISOR_BIT:
            _, ebx, ecx, edx = cpuid(HYPERVISOR_LEAF, 0)
            hypervisor = register_text(ebx, ecx, edx) or "unnamed"
    return identity, hypervisor


def instruction():
    """cpuid(leaf, subleaf) -> (eax, ebx, ecx, edx), or None where it cannot be run."""
    if not _instruction:
        try:
            _instruction.append(make_instruction())
        except (OSError, AttributeError, ValueError, TypeError):
            _instruction.append(None)
    return _instruction[0]


def make_instruction():
    if platform.machine().lower() not in ("x86_64", "amd64") or ctypes.sizeof(ctypes.c_void_p) != 8:
        return None
    if sys.platform == "win32":
        page = windows_page(WINDOWS_STUB)
    elif sys.platform.startswith("linux"):
        page = posix_page(SYSTEM_V_STUB)
    else:
        return None
    if page is None:
        return None
    function = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint32,
                                ctypes.POINTER(ctypes.c_uint32))(page)

    def cpuid(leaf, subleaf):
        registers = (ctypes.c_uint32 * 4)()
        function(leaf, subleaf, registers)
        return tuple(registers)
    return cpuid


def posix_page(code):
    """A page holding `code`, written while writable, then made executable and read-only."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long)
    libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
    page = libc.mmap(None, PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
    if page in (None, ctypes.c_void_p(-1).value):
        return None
    ctypes.memmove(page, code, len(code))
    if libc.mprotect(page, PAGE_BYTES, PROT_READ | PROT_EXEC) != 0:
        return None
    return page


def windows_page(code):
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.VirtualAlloc.restype = ctypes.c_void_p
    kernel32.VirtualAlloc.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32,
                                      ctypes.c_uint32)
    kernel32.VirtualProtect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_uint32))
    kernel32.GetCurrentProcess.restype = ctypes.c_void_p
    kernel32.FlushInstructionCache.argtypes = (ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
    page = kernel32.VirtualAlloc(None, PAGE_BYTES, MEM_COMMIT_AND_RESERVE, PAGE_READWRITE)
    if not page:
        return None
    ctypes.memmove(page, code, len(code))
    old = ctypes.c_uint32()
    if not kernel32.VirtualProtect(page, PAGE_BYTES, PAGE_EXECUTE_READ, ctypes.byref(old)):
        return None
    kernel32.FlushInstructionCache(kernel32.GetCurrentProcess(), page, len(code))
    return page
