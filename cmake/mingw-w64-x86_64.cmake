# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# for std::thread and std::mutex). Used by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Search only the mingw sysroot (and the OpenSSL build) for libraries and
# headers, never the Linux ones; programs still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs.
# Unused functions and data are dropped at link time. Line tables (-g1) go
# into the link and out of the shipped files: marvek_strip_keeping_copy
# strips them after keeping an unstripped copy, against which a crash
# address from wine or Windows reads as function, file and line
# (x86_64-w64-mingw32-addr2line -f -C -e <name>.unstripped.exe <address>).
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections -g1")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections -g1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--gc-sections")
set(CMAKE_STRIP ${MINGW_TRIPLE}-strip)
