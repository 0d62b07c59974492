# Install rules: the library with its headers, a CMake package `BlockSupport`, a pkg-config file
# and the ARM64 toolchain file; the workstation stand-ins of the device's libraries as the separate
# component "platform"; the test kit as the component "testkit".
#
# Headers go into folders of their own, so that generic names (fft.h, NE10.h) cannot shadow other
# packages' headers: the library's under <includedir>/blocksupport, each stand-in's under
# <includedir>/blocksupport/platform/<name>, the test kit's under <includedir>/blocksupport/testkit.
# The package's targets and the .pc file put these folders on the include path.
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
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/blocksupport COMPONENT devel FILES_MATCHING PATTERN "*.h")
install(EXPORT BlockSupportTargets NAMESPACE BlockSupport:: DESTINATION ${BLOCKSUPPORT_CMAKE_DIR}
  COMPONENT devel)

# The encoding that the live view and the recorder share, installed with each of them (a
# component installed alone finds it beside its own library); nothing links it by name.
foreach(_blocksupport_component liveview recorder)
  if(TARGET blocksupport-encoding AND TARGET blocksupport-${_blocksupport_component})
    install(TARGETS blocksupport-encoding LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT ${_blocksupport_component} NAMELINK_SKIP)
  endif()
endforeach()

set(_blocksupport_pc_cflags "-I\${includedir}/blocksupport")
foreach(_blocksupport_lib IN LISTS BLOCKSUPPORT_PLATFORM_LIBRARIES)
  # platform/<name>/include -> <includedir>/blocksupport/platform/<name>
  get_target_property(_blocksupport_source ${_blocksupport_lib} SOURCE_DIR)
  get_filename_component(_blocksupport_name ${_blocksupport_source} NAME)
  install(TARGETS ${_blocksupport_lib} EXPORT BlockSupportPlatformTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/blocksupport/platform/${_blocksupport_name}
      COMPONENT platform)
  string(APPEND _blocksupport_pc_cflags
    " -I\${includedir}/blocksupport/platform/${_blocksupport_name}")
endforeach()
if(NOT TARGET NE10)
  string(APPEND _blocksupport_pc_cflags " -I${Ne10_INCLUDE_DIR}")
endif()
set(BLOCKSUPPORT_PC_CFLAGS "${_blocksupport_pc_cflags}")
install(EXPORT BlockSupportPlatformTargets NAMESPACE BlockSupport::
  DESTINATION ${BLOCKSUPPORT_CMAKE_DIR} COMPONENT platform)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BlockSupportConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BlockSupportConfig.cmake INSTALL_DESTINATION ${BLOCKSUPPORT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BlockSupportConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
# The toolchain file goes with the package, so that a block can be cross-built against an
# installed ARM64 build: -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/BlockSupport/aarch64-linux-gnu.cmake
install(FILES ${PROJECT_BINARY_DIR}/BlockSupportConfig.cmake
              ${PROJECT_BINARY_DIR}/BlockSupportConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
  DESTINATION ${BLOCKSUPPORT_CMAKE_DIR} COMPONENT devel)
# With it, the script that makes the folder of arm64 packages the toolchain file takes the live
# view's libwebsockets from (BLOCKSUPPORT_ARM64_SYSROOT).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/arm64-sysroot.sh
  DESTINATION ${BLOCKSUPPORT_CMAKE_DIR} COMPONENT devel)

# The test kit, loaded by the package only when asked for (find_package(BlockSupport COMPONENTS
# testkit)), so that the library itself never needs GoogleTest.
if(TARGET blocksupport-testkit)
  install(TARGETS blocksupport-testkit EXPORT BlockSupportTestkitTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT testkit)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/testkit/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT testkit FILES_MATCHING PATTERN "*.h")
  install(EXPORT BlockSupportTestkitTargets NAMESPACE BlockSupport::
    DESTINATION ${BLOCKSUPPORT_CMAKE_DIR} COMPONENT testkit)
  # A static library: its objects are linked where used, so it needs no link reference.
  blocksupport_component_pc(blocksupport-testkit testkit
    DESCRIPTION "BlockSupport's test kit for block authors' GoogleTest suites"
    REQUIRES blocksupport gtest
    CFLAGS "-I\${includedir}" "-I\${includedir}/blocksupport/testkit")
endif()

list(TRANSFORM _blocksupport_pc_libs_list PREPEND "-l" OUTPUT_VARIABLE _blocksupport_pc_libs)
list(JOIN _blocksupport_pc_libs " " BLOCKSUPPORT_PC_PLATFORM_LIBS)
# Relative to the .pc file's own folder, so that the installed tree can be moved.
file(RELATIVE_PATH _blocksupport_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(BLOCKSUPPORT_PC_PREFIX "\${pcfiledir}/${_blocksupport_pc_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/blocksupport.pc.in
  ${PROJECT_BINARY_DIR}/blocksupport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/blocksupport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
