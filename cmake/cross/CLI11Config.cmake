# CLI11 for the Linux cross-builds: the header-only library of the build
# machine's package, seen through a folder that holds nothing but its
# headers (the package's own file would put /usr/include on the target's
# include path, ahead of the target's C library).
if(NOT TARGET CLI11::CLI11)
  find_path(DEVCMD_CLI11_HEADERS CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT DEVCMD_CLI11_HEADERS)
    set(CLI11_FOUND FALSE)
    return()
  endif()
  set(_devcmd_cli11 ${CMAKE_BINARY_DIR}/cli11-include)
  file(MAKE_DIRECTORY ${_devcmd_cli11})
  file(CREATE_LINK ${DEVCMD_CLI11_HEADERS}/CLI ${_devcmd_cli11}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_devcmd_cli11})
endif()
set(CLI11_FOUND TRUE)
