# 64-bit Windows, cross-built with Debian's mingw-w64 and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix variants: the default ones lack std::thread and std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static, so that the .exe runs without the toolchain's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The 64-bit loader directly: /usr/bin/wine is a wrapper that looks for 32-bit Wine first.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
