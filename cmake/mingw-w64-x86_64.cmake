# Cross build for 64-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix). The -posix compiler is the one whose C++
# library has std::jthread and std::stop_token; the -win32 one lacks them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SORIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SORIX_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only (zlib from
# libz-mingw-w64-dev lives there too); programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${SORIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained exe: without -static it would need the libwinpthread,
# libstdc++, libgcc and zlib DLLs beside it.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wide-character Win32 API, Windows 10 and later.
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

