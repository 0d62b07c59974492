# How the suites' tests are listed for ctest and labelled for the test stages (scripts/test.sh,
# CMakePresets.json). A stage selects tests by label, never by name:
#
#   concurrency  tests that start threads against shared state; the tsan stage runs exactly these
#   node         tests run under Node; browser  tests run in headless Chromium (both run once, in
#                the browser stage, and are left out of dev, asan and arm64)
#   fuzz         the libFuzzer runs of the fuzz build
#
# blocksupport_discover_tests(<target> [LABELS <label>...] [CONCURRENCY <gtest filter>]
#                             [PROPERTIES <property> <value>...])
#
# Lists the GoogleTest program's tests when ctest runs (so that cross builds list them through the
# emulator), all with LABELS and PROPERTIES (test properties whose values hold no ';', such as
# `TIMEOUT 120 RUN_SERIAL TRUE`). CONCURRENCY names the program's concurrency tests as a gtest
# filter (`Suite.Test:OtherSuite.*`): they are listed a second time apart with the label
# `concurrency`, and the rest without it. A new concurrency test is therefore put under
# ThreadSanitizer by adding its name to its program's filter, or by naming it into a suite the
# filter already matches; a program whose every test is a concurrency test takes
# `LABELS concurrency`.
#
# blocksupport_add_test(<name> <source>... [LINK <library>...] [LABELS <label>...]
#                       [CONCURRENCY <gtest filter>] [PROPERTIES <property> <value>...])
#
# One GoogleTest suite of any folder: a program linked against the same shared library that users
# link, the test kit, the test-only seams (blocksupport-test-support, lib/tests/CMakeLists.txt),
# gtest_main and LINK, with the project's warnings, its tests listed as blocksupport_discover_tests
# does. A new suite is one such line.
#
# blocksupport_npm_packages(<target> <folder> <node_modules_var>)
#
# Fetches the npm packages that <folder>/package.json names, pinned by <folder>/package-lock.json,
# into the build tree with `npm ci` (a target <target> of the default build), and sets
# <node_modules_var> to their node_modules folder. Without node and npm, says so once and leaves
# the variable empty. Node and npm are programs of the build machine, also when cross-building.
#
# blocksupport_add_node_test(<name> <script> [HOST <target>] [NODE_MODULES <folder>]
#                            [LABEL node|browser] [TIMEOUT <seconds>] [ENVIRONMENT <var=value>...]
#                            [SKIP_RETURN_CODE <code>] [ARGS <argument>...])
#
# A test that runs <script> under Node, with NODE_PATH set to NODE_MODULES, given first the
# command that starts HOST (one word: cross-built, a script that starts it under the emulator),
# then ARGS. Labelled LABEL (default `node`); cross-built, `emulated`, so that the arm64 stage runs
# it. TIMEOUT defaults to 300 seconds.
include_guard(GLOBAL)
include(GoogleTest)

function(blocksupport_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CONCURRENCY" "LABELS;PROPERTIES")
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  if(arg_CONCURRENCY)
    gtest_discover_tests(${target} ${common} TEST_FILTER "${arg_CONCURRENCY}"
                         PROPERTIES LABELS "concurrency;${arg_LABELS}" ${arg_PROPERTIES})
    list(APPEND common TEST_FILTER "-${arg_CONCURRENCY}")
  endif()
  set(properties ${arg_PROPERTIES})
  if(arg_LABELS)
    list(PREPEND properties LABELS "${arg_LABELS}")
  endif()
  if(properties)
    list(APPEND common PROPERTIES ${properties})
  endif()
  gtest_discover_tests(${target} ${common})
endfunction()

function(blocksupport_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CONCURRENCY" "LINK;LABELS;PROPERTIES")
  find_package(GTest REQUIRED)
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LINK} blocksupport-test-support GTest::gtest_main
                                        Threads::Threads)
  blocksupport_set_warnings(${name})
  # CONCURRENCY only when given: an empty value would be read differently before and after
  # CMake 3.31's policy CMP0174 (which warns about it).
  set(concurrency)
  if(arg_CONCURRENCY)
    set(concurrency CONCURRENCY "${arg_CONCURRENCY}")
  endif()
  blocksupport_discover_tests(${name} LABELS ${arg_LABELS} ${concurrency}
                              PROPERTIES ${arg_PROPERTIES})
endfunction()

function(blocksupport_npm_packages target folder node_modules_var)
  find_program(BLOCKSUPPORT_NODE node NO_CMAKE_FIND_ROOT_PATH)
  find_program(BLOCKSUPPORT_NPM npm NO_CMAKE_FIND_ROOT_PATH)
  if(NOT BLOCKSUPPORT_NODE OR NOT BLOCKSUPPORT_NPM)
    message(WARNING "node or npm not found: the tests under Node are left out")
    set(${node_modules_var} "" PARENT_SCOPE)
    return()
  endif()
  set(npm ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(OUTPUT ${npm}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${npm}
    COMMAND ${CMAKE_COMMAND} -E copy ${folder}/package.json ${folder}/package-lock.json ${npm}
    COMMAND ${BLOCKSUPPORT_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${npm}
    DEPENDS ${folder}/package.json ${folder}/package-lock.json
    COMMENT "Fetching the npm packages of ${folder}")
  add_custom_target(${target} ALL DEPENDS ${npm}/node_modules/.package-lock.json)
  set(${node_modules_var} ${npm}/node_modules PARENT_SCOPE)
endfunction()

function(blocksupport_add_node_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "HOST;NODE_MODULES;LABEL;TIMEOUT;SKIP_RETURN_CODE"
                        "ENVIRONMENT;ARGS")
  find_program(BLOCKSUPPORT_NODE node NO_CMAKE_FIND_ROOT_PATH)
  set(label node)
  if(arg_LABEL)
    set(label ${arg_LABEL})
  endif()
  set(timeout 300)
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  set(command)
  if(arg_HOST)
    set(command $<TARGET_FILE:${arg_HOST}>)
    if(CMAKE_CROSSCOMPILING)
      # One script per host that starts it under the emulator, so that the host is one word.
      set(command ${CMAKE_CURRENT_BINARY_DIR}/${arg_HOST}_emulated)
      get_property(made GLOBAL PROPERTY blocksupport_emulated_${arg_HOST})
      if(NOT made)
        set(words)
        foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR ITEMS $<TARGET_FILE:${arg_HOST}>)
          string(APPEND words " '${word}'")
        endforeach()
        file(GENERATE OUTPUT ${command} CONTENT "#!/bin/sh\nexec${words} \"$@\"\n"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
        set_property(GLOBAL PROPERTY blocksupport_emulated_${arg_HOST} TRUE)
      endif()
    endif()
  endif()
  if(CMAKE_CROSSCOMPILING)
    set(label emulated)
  endif()
  set(environment NODE_PATH=${arg_NODE_MODULES} ${arg_ENVIRONMENT})
  add_test(NAME ${name} COMMAND ${BLOCKSUPPORT_NODE} ${script} ${command} ${arg_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
    ENVIRONMENT "${environment}")
  if(arg_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
  endif()
endfunction()
