# blocksupport_install_component(<target> <component> <Export> HEADERS <header>...): installs an
# optional component's shared library and public headers as the install component <component>,
# and its export set BlockSupport<Export>Targets, which the package config includes where it was
# installed.
include_guard(GLOBAL)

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
