# live_view_attach_checks(TEST_PREFIX WAYS way...): hosts that get the live view component (target
# `liveview`) in each way a host can, each checked by live_view_probe over a real socket. Ways:
#   none       a host linked with the core only: no live view
#   preloaded  the same host with the component in LD_PRELOAD
#   dlopen     the same host opening the component with dlopen(RTLD_LOCAL)
#   linked     a host linked with the component, kept by --no-as-needed, that never names it
#   as_needed  hosts linked with --as-needed: one that calls blocksupport::liveview::install(), one that links
#              the target and names nothing (its link reference keeps the library); and, to show
#              that the setting bites, one that links the library's file without the target's
#              link options and so loses the component
#   plain      a host that links the targets of the live view and the recorder, with this build's
#              own flags alone and naming nothing of either: both attach (the recorder leaves a
#              file)
# Used by liveview/tests (the project's own builds) and by liveview/tests/attach (builds of the
# core and the component with other compilers and flags).
set(_live_view_attach_tests_dir ${CMAKE_CURRENT_LIST_DIR}/..)

# _live_view_attach_probe(NAME [INSTALL] [LINK_OPTION option] LIBRARIES lib...)
function(_live_view_attach_probe name)
  cmake_parse_arguments(PARSE_ARGV 1 PROBE "INSTALL" "LINK_OPTION" "LIBRARIES")
  add_executable(${name} ${_live_view_attach_tests_dir}/live_view_probe.cpp)
  target_link_libraries(${name} PRIVATE live_view_attach_client ${PROBE_LIBRARIES}
                                        ${CMAKE_DL_LIBS})
  if(PROBE_INSTALL)
    target_compile_definitions(${name} PRIVATE PROBE_CALLS_INSTALL)
  endif()
  if(PROBE_LINK_OPTION)
    target_link_options(${name} PRIVATE ${PROBE_LINK_OPTION})
  endif()
  blocksupport_set_warnings(${name})
endfunction()

function(live_view_attach_checks prefix)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "WAYS")
  set(tests ${_live_view_attach_tests_dir})
  add_library(live_view_attach_client STATIC ${tests}/ws_test_client.cpp)
  target_link_libraries(live_view_attach_client PUBLIC blocksupport)
  target_include_directories(live_view_attach_client PUBLIC ${tests})
  blocksupport_set_warnings(live_view_attach_client)

  set(on "live view: on\n")
  set(off "live view: off\n")
  if(ARG_WAYS MATCHES "none|preloaded|dlopen")
    _live_view_attach_probe(live_view_attach_core_only LIBRARIES blocksupport)
    add_dependencies(live_view_attach_core_only blocksupport-liveview)
  endif()
  foreach(way IN LISTS ARG_WAYS)
    if(way STREQUAL "none")
      add_test(NAME ${prefix}.WithoutTheComponentNone COMMAND live_view_attach_core_only)
      set_tests_properties(${prefix}.WithoutTheComponentNone PROPERTIES
        PASS_REGULAR_EXPRESSION "${off}")
    elseif(way STREQUAL "preloaded")
      add_test(NAME ${prefix}.Preloaded COMMAND live_view_attach_core_only)
      set_tests_properties(${prefix}.Preloaded PROPERTIES
        # A sanitizer runtime must come first among the preloaded libraries.
        ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:blocksupport-liveview>;ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
        PASS_REGULAR_EXPRESSION "${on}")
    elseif(way STREQUAL "dlopen")
      add_test(NAME ${prefix}.OpenedWithDlopenLocal
        COMMAND live_view_attach_core_only --dlopen $<TARGET_FILE:blocksupport-liveview>)
      set_tests_properties(${prefix}.OpenedWithDlopenLocal PROPERTIES
        PASS_REGULAR_EXPRESSION "${on}")
    elseif(way STREQUAL "linked")
      _live_view_attach_probe(live_view_attach_linked LIBRARIES blocksupport-liveview LINK_OPTION "LINKER:--no-as-needed")
      add_test(NAME ${prefix}.Linked COMMAND live_view_attach_linked)
      set_tests_properties(${prefix}.Linked PROPERTIES PASS_REGULAR_EXPRESSION "${on}")
    elseif(way STREQUAL "as_needed")
      _live_view_attach_probe(live_view_attach_as_needed INSTALL LIBRARIES blocksupport-liveview LINK_OPTION "LINKER:--as-needed")
      add_test(NAME ${prefix}.LinkedAsNeededCallingInstall COMMAND live_view_attach_as_needed)
      set_tests_properties(${prefix}.LinkedAsNeededCallingInstall PROPERTIES
        PASS_REGULAR_EXPRESSION "${on}")
      _live_view_attach_probe(live_view_attach_as_needed_plain LIBRARIES blocksupport-liveview LINK_OPTION "LINKER:--as-needed")
      add_test(NAME ${prefix}.LinkedAsNeeded COMMAND live_view_attach_as_needed_plain)
      set_tests_properties(${prefix}.LinkedAsNeeded PROPERTIES PASS_REGULAR_EXPRESSION "${on}")
      _live_view_attach_probe(live_view_attach_as_needed_dropped
        LIBRARIES $<TARGET_LINKER_FILE:blocksupport-liveview> LINK_OPTION "LINKER:--as-needed")
      add_dependencies(live_view_attach_as_needed_dropped blocksupport-liveview)
      add_test(NAME ${prefix}.LinkedAsNeededWithoutTheReferenceIsDropped
        COMMAND live_view_attach_as_needed_dropped)
      set_tests_properties(${prefix}.LinkedAsNeededWithoutTheReferenceIsDropped PROPERTIES
        PASS_REGULAR_EXPRESSION "${off}")
    elseif(way STREQUAL "plain")
      _live_view_attach_probe(live_view_attach_plain LIBRARIES blocksupport-liveview blocksupport-recorder)
      add_test(NAME ${prefix}.PlainLink COMMAND live_view_attach_plain --record)
      set_tests_properties(${prefix}.PlainLink PROPERTIES
        PASS_REGULAR_EXPRESSION "${on}recorder: on\n")
    else()
      message(FATAL_ERROR "live_view_attach_checks: no way '${way}'")
    endif()
  endforeach()
endfunction()
