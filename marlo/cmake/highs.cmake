# Provides the imported target marlo_highs and MARLO_HIGHS_LIB_DIR, for the prescriptive solver.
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
