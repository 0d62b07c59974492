# blocksupport_component_library(<target>): the settings every optional component's shared
# library shares with the core's: hidden symbols, the library folder of the build tree, its
# dependencies found beside it, the project's version, the exported name (the target's name
# without a leading "blocksupport-": blocksupport-liveview is exported as BlockSupport::liveview)
# and the link reference below.
#
# blocksupport_install_component(<target> <component> <Export> DESCRIPTION <text>
#                                HEADERS <header>...): installs an optional component's shared
# library and public headers as the install component <component>, its export set
# BlockSupport<Export>Targets, which the package config includes where it was installed, and
# the pkg-config file blocksupport-<component>.pc. The headers go into <includedir>/blocksupport/
# <component>, so that a component's header cannot take the name of a block's own, and are
# included as "blocksupport/<component>/<header>" from the build tree and installed alike: the
# target and the .pc file put <includedir> on the include path.
#
# blocksupport_internal_library(<name> <source>... [EXCLUDE_FROM_ALL]): a static library that only
# the project's own targets link, never installed: position-independent (the components link it
# into their shared libraries), its symbols hidden, with the project's warnings. Its include
# folders and links are the caller's. Every internal library is made by it and named
# blocksupport-<folder>-<part>.
#
# blocksupport_component_pc(<target> <component> DESCRIPTION <text> REQUIRES <module>...
#                           [CFLAGS <flag>...]): makes and installs blocksupport-<component>.pc,
# whose Libs link <target> (a shared library with the link reference below) and whose Cflags are
# the flags given (${includedir} standing for the installed include folder).
#
# The link reference: a component works by being loaded (its factory registers itself), so its
# users need call none of its functions, and a linker that drops unreferenced libraries (GCC on
# Debian links with --as-needed) would drop it. A linker option naming an undefined symbol of the
# library (--undefined) does not keep it: GNU ld, gold and lld all count only references from
# objects. So the link of a component's users names the library itself between --push-state,
# --no-as-needed and --pop-state, which keeps that one library and leaves the host's setting for
# every other: an INTERFACE link option of the target (and of the exported one), and the Libs of
# its .pc file. Linking the component is enough on every toolchain.
include_guard(GLOBAL)

function(blocksupport_internal_library name)
  cmake_parse_arguments(arg "EXCLUDE_FROM_ALL" "" "" ${ARGN})
  set(exclude "")
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name} STATIC ${exclude} ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  blocksupport_set_warnings(${name})
endfunction()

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
  # $<TARGET_NAME:...>: the exported target's own name where it is installed.
  target_link_options(${target} INTERFACE
    "LINKER:--push-state,--no-as-needed,$<TARGET_LINKER_FILE:$<TARGET_NAME:${target}>>,--pop-state")
endfunction()

function(blocksupport_component_pc target component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DESCRIPTION" "REQUIRES;CFLAGS")
  set(library "-l$<TARGET_LINKER_FILE_BASE_NAME:${target}>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # One word: pkg-config drops repeated words, so a second component's --push-state would
    # otherwise take the first one's away.
    set(library "-Wl,--push-state,--no-as-needed,${library},--pop-state")
  endif()
  # Relative to the .pc file's own folder, so that the installed tree can be moved.
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  list(JOIN arg_REQUIRES ", " requires)
  list(JOIN arg_CFLAGS " " cflags)
  # The library's name comes from the target when generating, so it follows OUTPUT_NAME.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/blocksupport-${component}.pc CONTENT
"prefix=\${pcfiledir}/${up}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: blocksupport-${component}
Description: ${arg_DESCRIPTION}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Libs: -L\${libdir} ${library}
Cflags: ${cflags}
")
  install(FILES ${PROJECT_BINARY_DIR}/blocksupport-${component}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endfunction()

function(blocksupport_install_component target component export)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "DESCRIPTION" "HEADERS")
  install(TARGETS ${target} EXPORT BlockSupport${export}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
            NAMELINK_COMPONENT ${component}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/blocksupport/${component}
    COMPONENT ${component})
  install(EXPORT BlockSupport${export}Targets NAMESPACE BlockSupport::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/BlockSupport COMPONENT ${component})
  blocksupport_component_pc(${target} ${component} DESCRIPTION "${arg_DESCRIPTION}"
                            REQUIRES blocksupport CFLAGS "-I\${includedir}")
endfunction()
