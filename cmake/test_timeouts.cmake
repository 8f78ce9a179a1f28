# Time limits for the tests. Every test gets one that fits it, a few times its usual duration,
# so that a test that hangs fails alone within minutes instead of holding up the whole run.
#
# The sanitizer builds ran these tests about as fast as the plain one here (the slow tests wait
# for processes and displays, not for code), but a loaded machine slows their code more: their
# builds double every limit. Under wine one CTest test runs a whole test binary, so those
# limits are set per binary.

if(ORVANE_SANITIZE)
  set(ORVANE_TEST_TIME_SCALE 2)
else()
  set(ORVANE_TEST_TIME_SCALE 1)
endif()

# A case of a unit-test binary takes well under a second here, the slowest about two.
set(ORVANE_TEST_TIMEOUT 30)
# A whole test binary under wine, start and stop of wine included.
set(ORVANE_WINE_TEST_TIMEOUT 120)

# Sets <out> to <seconds> scaled for this build.
function(orvane_scaled_timeout out seconds)
  math(EXPR scaled "${seconds} * ${ORVANE_TEST_TIME_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# orvane_test_timeout(<seconds> <test>...): the limit of tests registered with add_test.
function(orvane_test_timeout seconds)
  orvane_scaled_timeout(scaled ${seconds})
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${scaled})
endfunction()

# The limit of a test that was registered without one, also when ctest runs by hand: ctest takes
# it from DartConfiguration.tcl in the build folder. It is generous, since nobody measured such a
# test; give the test a limit of its own.
orvane_scaled_timeout(fallback 300)
file(WRITE ${CMAKE_BINARY_DIR}/DartConfiguration.tcl
  "# Written by cmake/test_timeouts.cmake: the limit of a test without one of its own.\n"
  "TimeOut: ${fallback}\n")
