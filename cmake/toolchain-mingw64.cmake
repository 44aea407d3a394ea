# Cross-building for Windows on x86-64 with Debian's mingw-w64 GCC (its POSIX-threads flavour,
# for std::thread): libraries from the mingw sysroot only, linked statically (system DLLs alone).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(murkwireMingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${murkwireMingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${murkwireMingw}-g++-posix)
set(CMAKE_RC_COMPILER ${murkwireMingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${murkwireMingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${murkwireMingw}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Tests run the .exe through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
