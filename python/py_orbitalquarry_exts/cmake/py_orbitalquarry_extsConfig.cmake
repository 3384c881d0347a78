# CMake package of an installed py_orbitalquarry_exts, for building trajectory
# engines (extension modules that call the native core and the C-API table).
#
#   find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
#   execute_process(COMMAND ${Python_EXECUTABLE} -c
#       "import py_orbitalquarry_exts as p; print(p.get_cmake_dir())"
#       OUTPUT_VARIABLE py_orbitalquarry_exts_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
#       COMMAND_ERROR_IS_FATAL ANY)
#   find_package(py_orbitalquarry_exts CONFIG REQUIRED)
#   trelix_add_engine(my_engine engine.cpp)
#
# Provides
#   py_orbitalquarry_exts::bind     imported library: the bind shared object
#                                   with the public headers as its includes
#   py_orbitalquarry_exts_INCLUDE_DIR, py_orbitalquarry_exts_LIBRARY
#   trelix_add_engine(<name> <sources>...)
#                                   a Python extension module <name> linked
#                                   against bind, which finds bind at run time
#                                   where this package is installed
#
# Python's Development.Module component must be found first: the engine is
# built with python_add_library, and bind's file name carries Python's SOABI.

get_filename_component(_trelix_pkg_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(py_orbitalquarry_exts_INCLUDE_DIR "${_trelix_pkg_dir}/include")

if(NOT COMMAND python_add_library)
  set(py_orbitalquarry_exts_FOUND FALSE)
  set(py_orbitalquarry_exts_NOT_FOUND_MESSAGE
      "find_package(Python ... COMPONENTS Interpreter Development.Module) must come before py_orbitalquarry_exts")
  return()
endif()

set(py_orbitalquarry_exts_LIBRARY "")
if(DEFINED Python_SOABI AND NOT Python_SOABI STREQUAL "")
  set(_trelix_candidate "${_trelix_pkg_dir}/bind.${Python_SOABI}${CMAKE_SHARED_MODULE_SUFFIX}")
  if(EXISTS "${_trelix_candidate}")
    set(py_orbitalquarry_exts_LIBRARY "${_trelix_candidate}")
  endif()
endif()
if(py_orbitalquarry_exts_LIBRARY STREQUAL "")
  file(GLOB _trelix_candidates "${_trelix_pkg_dir}/bind.*${CMAKE_SHARED_MODULE_SUFFIX}")
  list(LENGTH _trelix_candidates _trelix_count)
  if(_trelix_count EQUAL 1)
    set(py_orbitalquarry_exts_LIBRARY "${_trelix_candidates}")
  endif()
endif()
if(py_orbitalquarry_exts_LIBRARY STREQUAL "" OR NOT EXISTS "${py_orbitalquarry_exts_INCLUDE_DIR}/capi.h")
  set(py_orbitalquarry_exts_FOUND FALSE)
  set(py_orbitalquarry_exts_NOT_FOUND_MESSAGE
      "no built bind module or headers in ${_trelix_pkg_dir} (for Python SOABI '${Python_SOABI}')")
  return()
endif()

if(NOT TARGET py_orbitalquarry_exts::bind)
  add_library(py_orbitalquarry_exts::bind SHARED IMPORTED)
  set_target_properties(py_orbitalquarry_exts::bind PROPERTIES
    IMPORTED_LOCATION "${py_orbitalquarry_exts_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${py_orbitalquarry_exts_INCLUDE_DIR}"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
endif()

# An engine needs bind's shared object when the loader maps it, before its
# own init code can import py_orbitalquarry_exts.bind: point its run path at
# the installed package.
function(trelix_add_engine name)
  python_add_library(${name} MODULE WITH_SOABI ${ARGN})
  target_link_libraries(${name} PRIVATE py_orbitalquarry_exts::bind)
  get_filename_component(_dir "${py_orbitalquarry_exts_LIBRARY}" DIRECTORY)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${_dir}" INSTALL_RPATH "${_dir}")
endfunction()

set(py_orbitalquarry_exts_FOUND TRUE)
