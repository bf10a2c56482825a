# The prescriptive solver: library marlo_solver (problem texts, grounding, the solve itself) over a
# prebuilt LP/MIP library.
# Include after marlo_core.cmake, marlo_ast.cmake and marlo_compiler.cmake.
get_filename_component(_marlo_solver_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The LP/MIP library comes prebuilt from the `highsbox` distribution (a build and runtime
# dependency of the package): its shared library, headers and C interface. Only the C interface is
# used. MARLO_HIGHS_DIST_DIR (CMake variable or environment) points at an unpacked `highs_dist`.
if(DEFINED ENV{MARLO_HIGHS_DIST_DIR} AND NOT MARLO_HIGHS_DIST_DIR)
  set(MARLO_HIGHS_DIST_DIR "$ENV{MARLO_HIGHS_DIST_DIR}")
endif()
if(NOT MARLO_HIGHS_DIST_DIR)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import highsbox; print(highsbox.highs_dist_dir())"
    OUTPUT_VARIABLE MARLO_HIGHS_DIST_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _marlo_highs_found)
  if(NOT _marlo_highs_found EQUAL 0)
    message(FATAL_ERROR "marlo: the LP/MIP library is taken from the 'highsbox' package, which "
                        "${Python_EXECUTABLE} cannot import; install it (pip install highsbox) or set "
                        "MARLO_HIGHS_DIST_DIR to its highs_dist directory")
  endif()
endif()
set(MARLO_HIGHS_LIB_DIR "${MARLO_HIGHS_DIST_DIR}/lib")
if(NOT EXISTS "${MARLO_HIGHS_LIB_DIR}/libhighs.so" OR
   NOT EXISTS "${MARLO_HIGHS_DIST_DIR}/include/highs/interfaces/highs_c_api.h")
  message(FATAL_ERROR "marlo: ${MARLO_HIGHS_DIST_DIR} does not hold lib/libhighs.so and "
                      "include/highs/interfaces/highs_c_api.h")
endif()
message(STATUS "marlo: LP/MIP library from ${MARLO_HIGHS_DIST_DIR}")
add_library(marlo_highs SHARED IMPORTED)
set_target_properties(marlo_highs PROPERTIES
  IMPORTED_LOCATION "${MARLO_HIGHS_LIB_DIR}/libhighs.so"
  IMPORTED_SONAME "libhighs.so"
  INTERFACE_INCLUDE_DIRECTORIES "${MARLO_HIGHS_DIST_DIR}/include/highs")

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
  # The test runs from the build tree, which can outlive the environment the library was found in
  # (a package build's own isolated environment): it loads a copy kept in the build tree.
  set(_marlo_highs_test_lib "${CMAKE_CURRENT_BINARY_DIR}/highs_lib")
  file(COPY "${MARLO_HIGHS_LIB_DIR}/" DESTINATION "${_marlo_highs_test_lib}" FILES_MATCHING PATTERN "*.so*")
  add_executable(test_solver "${_marlo_solver_dir}/tests/test_solver.cpp")
  target_link_libraries(test_solver PRIVATE marlo_solver)
  set_target_properties(test_solver PROPERTIES BUILD_RPATH "${_marlo_highs_test_lib}")
  target_include_directories(test_solver PRIVATE "${_marlo_solver_dir}/tests")
  add_test(NAME marlo_solver COMMAND test_solver)
endif()
