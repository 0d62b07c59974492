# Finds an installed Ne10: header NE10.h and library NE10. Defines Ne10_FOUND and, when found, the
# imported target Ne10::NE10 that carries both.
find_path(Ne10_INCLUDE_DIR NE10.h PATH_SUFFIXES ne10 NE10)
find_library(Ne10_LIBRARY NE10)
mark_as_advanced(Ne10_INCLUDE_DIR Ne10_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Ne10 REQUIRED_VARS Ne10_LIBRARY Ne10_INCLUDE_DIR)

if(Ne10_FOUND AND NOT TARGET Ne10::NE10)
  add_library(Ne10::NE10 UNKNOWN IMPORTED)
  set_target_properties(Ne10::NE10 PROPERTIES
    IMPORTED_LOCATION "${Ne10_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Ne10_INCLUDE_DIR}")
endif()
