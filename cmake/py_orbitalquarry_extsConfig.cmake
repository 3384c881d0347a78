# CMake package of an installed py_orbitalquarry_exts, for building trajectory
# engines (extension modules that call the native core and the C-API table).
#
#   find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
#   find_package(py_orbitalquarry_exts 0.1 CONFIG REQUIRED)
#   trelix_add_engine(my_engine engine.cpp)
#
# CMake finds this file by itself in a scikit-build-core build (the package's
# `cmake.root` entry point); elsewhere pass
# -Dpy_orbitalquarry_exts_DIR=$(python -m py_orbitalquarry_exts --cmakedir).
#
# Provides
#   py_orbitalquarry_exts::bind     imported library: the bind shared object
#                                   with the public headers as its includes
#   py_orbitalquarry_exts_INCLUDE_DIR, py_orbitalquarry_exts_LIBRARY
#   trelix_add_engine(<name> [DESTINATION <dir>] <sources>...)
#                                   a Python extension module <name> linked
#                                   against bind, installed (cmake --install,
#                                   or the wheel of a scikit-build-core build)
#                                   to <dir> below site-packages (default: the
#                                   top level), with a run path relative to
#                                   that place that finds bind where pip puts
#                                   it: site-packages/py_orbitalquarry_exts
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

# The loader maps bind's shared object with the engine, before the engine's
# init code can import py_orbitalquarry_exts.bind, so the engine's run path
# must lead to it. In the build tree it leads to this package's folder; once
# installed it is relative to the engine's own file ($ORIGIN), because pip
# installs both packages into one site-packages and a build-time path (pip's
# temporary build environment) is gone by then.
function(trelix_add_engine name)
  cmake_parse_arguments(PARSE_ARGV 1 _trelix "" "DESTINATION" "")
  if(NOT DEFINED _trelix_DESTINATION)
    set(_trelix_DESTINATION .)
  endif()
  python_add_library(${name} MODULE WITH_SOABI ${_trelix_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE py_orbitalquarry_exts::bind)
  set(_up "")
  string(REPLACE "/" ";" _parts "${_trelix_DESTINATION}")
  foreach(_part IN LISTS _parts)
    if(NOT _part STREQUAL "" AND NOT _part STREQUAL ".")
      string(APPEND _up "../")
    endif()
  endforeach()
  get_filename_component(_dir "${py_orbitalquarry_exts_LIBRARY}" DIRECTORY)
  set_target_properties(${name} PROPERTIES
    BUILD_RPATH "${_dir}"
    INSTALL_RPATH "$ORIGIN/${_up}py_orbitalquarry_exts")
  install(TARGETS ${name} LIBRARY DESTINATION ${_trelix_DESTINATION})
endfunction()

set(py_orbitalquarry_exts_FOUND TRUE)
