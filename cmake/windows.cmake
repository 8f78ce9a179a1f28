# The Windows build (mingw-w64, see mingw-w64-x86_64.cmake): every program is self-contained,
# and the tests run under wine.

# The program's resources (icon, manifest) are compiled by windres.
enable_language(RC)

# No DLL beside the programs: the compiler's own libraries and winpthread are linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# The test programs run under wine with a prefix of this build's own, which scripts/test-windows
# creates before the tests start.
set(ORVANE_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "The wine prefix the tests run in")
# The device test marks drives removable, which wine reads only when its server starts, and
# links COM ports to terminals, which become the server's: it restarts the server, so it runs in
# a prefix of its own, which scripts/test-windows also creates.
set(ORVANE_WINE_DEVICE_PREFIX "${CMAKE_BINARY_DIR}/wine-devices" CACHE PATH
  "The wine prefix of the device test")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE
  @ONLY)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
