# The prescriptive solver: library marlo_solver (problem texts, grounding, the solve itself) over an
# embedded LP/MIP library built statically from its sources. The sources come from the package
# index (see fetch_highs_sources.py), are cached under the top-level build/ directory and are never
# committed. MARLO_HIGHS_SOURCE_DIR (CMake variable or environment) points at an unpacked copy.
# Include after marlo_core.cmake, marlo_ast.cmake and marlo_compiler.cmake.
get_filename_component(_marlo_solver_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(MARLO_HIGHS_VERSION "1.16.0")
enable_language(C)

if(DEFINED ENV{MARLO_HIGHS_SOURCE_DIR} AND NOT MARLO_HIGHS_SOURCE_DIR)
  set(MARLO_HIGHS_SOURCE_DIR "$ENV{MARLO_HIGHS_SOURCE_DIR}")
endif()
if(NOT MARLO_HIGHS_SOURCE_DIR)
  set(MARLO_HIGHS_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/highs-${MARLO_HIGHS_VERSION}")
  if(NOT EXISTS "${MARLO_HIGHS_SOURCE_DIR}/cmake/sources.cmake")
    message(STATUS "marlo: fetching the LP/MIP library sources ${MARLO_HIGHS_VERSION}")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/fetch_highs_sources.py"
              "${MARLO_HIGHS_VERSION}" "${MARLO_HIGHS_SOURCE_DIR}"
      RESULT_VARIABLE _marlo_highs_fetch)
    if(NOT _marlo_highs_fetch EQUAL 0)
      message(FATAL_ERROR "marlo: could not obtain the LP/MIP library sources; "
                          "set MARLO_HIGHS_SOURCE_DIR to an unpacked copy")
    endif()
  endif()
endif()

# The library's own source list, read with its paths relative to its highs/ folder.
block(SCOPE_FOR VARIABLES PROPAGATE _marlo_highs_sources _marlo_highs_includes)
  set(PROJECT_SOURCE_DIR "${MARLO_HIGHS_SOURCE_DIR}")
  set(HIGHS_BINARY_DIR "${CMAKE_CURRENT_BINARY_DIR}/highs-config")
  include("${MARLO_HIGHS_SOURCE_DIR}/cmake/sources.cmake")
  set(_marlo_highs_sources ${highs_sources} ${cupdlp_sources} ${ipx_sources} ${basiclu_sources}
      ${hipo_sources} ${factor_highs_sources} ${hipo_util_sources})
  list(TRANSFORM _marlo_highs_sources PREPEND "${MARLO_HIGHS_SOURCE_DIR}/highs/")
  # the optional extras' entry points, without their optional BLAS-backed parts
  list(APPEND _marlo_highs_sources "${MARLO_HIGHS_SOURCE_DIR}/extern/HighsExtrasApi.cpp"
       "${MARLO_HIGHS_SOURCE_DIR}/extern/HighsExtrasExternalDeps.cpp")
  set(_marlo_highs_includes ${include_dirs})
endblock()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/highs-config/HConfig.h.new"
  "#ifndef HCONFIG_H_\n#define HCONFIG_H_\n#define FAST_BUILD\n#define CUPDLP_CPU\n"
  "#define HIGHS_HAVE_BUILTIN_CLZ\n#define HIGHS_GITHASH \"none\"\n#define HIGHS_VERSION_MAJOR 1\n"
  "#define HIGHS_VERSION_MINOR 16\n#define HIGHS_VERSION_PATCH 0\n#endif\n")
configure_file("${CMAKE_CURRENT_BINARY_DIR}/highs-config/HConfig.h.new"
               "${CMAKE_CURRENT_BINARY_DIR}/highs-config/HConfig.h" COPYONLY)

add_library(marlo_highs STATIC ${_marlo_highs_sources})
target_include_directories(marlo_highs SYSTEM PUBLIC ${_marlo_highs_includes})
target_link_libraries(marlo_highs PUBLIC Threads::Threads)
set_target_properties(marlo_highs PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
# third-party code: its warnings are not ours to fix, and it is always built optimised
target_compile_options(marlo_highs PRIVATE -w -O2)
target_compile_definitions(marlo_highs PRIVATE HIGHS_EXTRAS_VERSION="${MARLO_HIGHS_VERSION}")

file(GLOB _marlo_solver_sources CONFIGURE_DEPENDS "${_marlo_solver_dir}/src/solver/*.cpp")
add_library(marlo_solver STATIC ${_marlo_solver_sources})
target_include_directories(marlo_solver PUBLIC "${_marlo_solver_dir}/include")
target_compile_features(marlo_solver PUBLIC cxx_std_17)
target_link_libraries(marlo_solver PUBLIC marlo_compiler marlo_core marlo_ast PRIVATE marlo_highs)
set_target_properties(marlo_solver PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_solver PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  add_executable(test_solver "${_marlo_solver_dir}/tests/test_solver.cpp")
  target_link_libraries(test_solver PRIVATE marlo_solver)
  target_include_directories(test_solver PRIVATE "${_marlo_solver_dir}/tests")
  add_test(NAME marlo_solver COMMAND test_solver)
endif()
