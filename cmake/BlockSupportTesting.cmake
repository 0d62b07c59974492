# How the suites' tests are listed for ctest and labelled for the test stages (scripts/test.sh,
# CMakePresets.json). A stage selects tests by label, never by name:
#
#   concurrency  tests that start threads against shared state; the tsan stage runs exactly these
#   node         tests run under Node; browser  tests run in headless Chromium (both run once, in
#                the browser stage, and are left out of dev, asan and arm64)
#   fuzz         the libFuzzer runs of the fuzz build
#
# blocksupport_discover_tests(<target> [LABELS <label>...] [CONCURRENCY <gtest filter>])
#
# Lists the GoogleTest program's tests when ctest runs (so that cross builds list them through the
# emulator), all with LABELS. CONCURRENCY names the program's concurrency tests as a gtest filter
# (`Suite.Test:OtherSuite.*`): they are listed a second time apart with the label `concurrency`,
# and the rest without it. A new concurrency test is therefore put under ThreadSanitizer by adding
# its name to its program's filter, or by naming it into a suite the filter already matches; a
# program whose every test is a concurrency test takes `LABELS concurrency`.
include(GoogleTest)

function(blocksupport_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CONCURRENCY" "LABELS")
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  if(arg_CONCURRENCY)
    gtest_discover_tests(${target} ${common} TEST_FILTER "${arg_CONCURRENCY}"
                         PROPERTIES LABELS "concurrency;${arg_LABELS}")
    list(APPEND common TEST_FILTER "-${arg_CONCURRENCY}")
  endif()
  if(arg_LABELS)
    list(APPEND common PROPERTIES LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${target} ${common})
endfunction()
