# Install rules: the library with its headers, a CMake package `BlockSupport` and a pkg-config
# file; the workstation stand-ins of the device's libraries as the separate component "platform".
include(CMakePackageConfigHelpers)

set(BLOCKSUPPORT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BlockSupport)
# Stand-in targets, in link order; a device provides libraries of the same names.
set(BLOCKSUPPORT_PLATFORM_LIBRARIES quenvar-shared statuscache)
if(TARGET NE10)
  # The Ne10-compatible layer was built: it is one more stand-in.
  list(APPEND BLOCKSUPPORT_PLATFORM_LIBRARIES NE10)
  set(BLOCKSUPPORT_CONFIG_FIND_NE10 "")
  set(_blocksupport_pc_libs_list ${BLOCKSUPPORT_PLATFORM_LIBRARIES})
else()
  # Built against an installed Ne10: users of the package find it the same way.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindNe10.cmake DESTINATION ${BLOCKSUPPORT_CMAKE_DIR}
    COMPONENT devel)
  set(BLOCKSUPPORT_CONFIG_FIND_NE10
    "list(APPEND CMAKE_MODULE_PATH \"\${CMAKE_CURRENT_LIST_DIR}\")\nfind_dependency(Ne10)")
  set(_blocksupport_pc_libs_list ${BLOCKSUPPORT_PLATFORM_LIBRARIES} NE10)
endif()

install(TARGETS blocksupport EXPORT BlockSupportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT devel FILES_MATCHING PATTERN "*.h")
install(EXPORT BlockSupportTargets NAMESPACE BlockSupport:: DESTINATION ${BLOCKSUPPORT_CMAKE_DIR}
  COMPONENT devel)

install(TARGETS ${BLOCKSUPPORT_PLATFORM_LIBRARIES} EXPORT BlockSupportPlatformTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT platform)
install(EXPORT BlockSupportPlatformTargets NAMESPACE BlockSupport::
  DESTINATION ${BLOCKSUPPORT_CMAKE_DIR} COMPONENT platform)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BlockSupportConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BlockSupportConfig.cmake INSTALL_DESTINATION ${BLOCKSUPPORT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BlockSupportConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BlockSupportConfig.cmake
              ${PROJECT_BINARY_DIR}/BlockSupportConfigVersion.cmake
  DESTINATION ${BLOCKSUPPORT_CMAKE_DIR} COMPONENT devel)

list(TRANSFORM _blocksupport_pc_libs_list PREPEND "-l" OUTPUT_VARIABLE _blocksupport_pc_libs)
list(JOIN _blocksupport_pc_libs " " BLOCKSUPPORT_PC_PLATFORM_LIBS)
# Relative to the .pc file's own folder, so that the installed tree can be moved.
file(RELATIVE_PATH _blocksupport_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(BLOCKSUPPORT_PC_PREFIX "\${pcfiledir}/${_blocksupport_pc_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/blocksupport.pc.in
  ${PROJECT_BINARY_DIR}/blocksupport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/blocksupport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
