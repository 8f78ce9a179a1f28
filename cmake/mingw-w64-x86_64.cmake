# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads).
#
# The third-party libraries live in a prefix given by ORVANE_MINGW_PREFIX (a cache variable or
# the environment variable of that name): a fixed prefix would silently link whatever an older
# build left there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLET}-windres)

if(NOT ORVANE_MINGW_PREFIX AND DEFINED ENV{ORVANE_MINGW_PREFIX})
  set(ORVANE_MINGW_PREFIX "$ENV{ORVANE_MINGW_PREFIX}")
endif()
# try_compile projects see the prefix through the environment, not the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLET})
# pkg-config must see only the Windows libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${ORVANE_MINGW_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
if(ORVANE_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ORVANE_MINGW_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${ORVANE_MINGW_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_MINGW_PREFIX}/lib/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically, so pkg-config answers with the private dependencies too.
set(PKG_CONFIG_ARGN --static)
