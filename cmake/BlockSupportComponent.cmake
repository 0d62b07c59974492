# blocksupport_component_library(<target>): the settings every optional component's shared
# library shares with the core's: hidden symbols, the library folder of the build tree, its
# dependencies found beside it, the project's version, and the exported name: the target's name
# without a leading "blocksupport-" (blocksupport-liveview is exported as BlockSupport::liveview).
#
# blocksupport_install_component(<target> <component> <Export> HEADERS <header>...): installs an
# optional component's shared library and public headers as the install component <component>,
# and its export set BlockSupport<Export>Targets, which the package config includes where it was
# installed.
include_guard(GLOBAL)

function(blocksupport_component_library target)
  string(REGEX REPLACE "^blocksupport-" "" export_name "${target}")
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${export_name}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}
    INSTALL_RPATH "$ORIGIN"
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

function(blocksupport_install_component target component export)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "HEADERS")
  install(TARGETS ${target} EXPORT BlockSupport${export}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
            NAMELINK_COMPONENT ${component}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/blocksupport)
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/blocksupport
    COMPONENT ${component})
  install(EXPORT BlockSupport${export}Targets NAMESPACE BlockSupport::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/BlockSupport COMPONENT ${component})
endfunction()
