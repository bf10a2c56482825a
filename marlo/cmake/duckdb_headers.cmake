# Provides DUCKDB_INCLUDE_DIR holding duckdb.h and duckdb_extension.h of MARLO_DUCKDB_VERSION.
# The headers come from that version's source distribution on the package index pip is configured with;
# they are cached under the top-level build/ directory (shared by every build tree) and never committed.
# MARLO_DUCKDB_INCLUDE_DIR (CMake variable or environment) points at a directory that already holds them.
if(DEFINED ENV{MARLO_DUCKDB_INCLUDE_DIR} AND NOT MARLO_DUCKDB_INCLUDE_DIR)
  set(MARLO_DUCKDB_INCLUDE_DIR "$ENV{MARLO_DUCKDB_INCLUDE_DIR}")
endif()

if(MARLO_DUCKDB_INCLUDE_DIR)
  set(DUCKDB_INCLUDE_DIR "${MARLO_DUCKDB_INCLUDE_DIR}")
else()
  set(DUCKDB_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/build/duckdb-headers-${MARLO_DUCKDB_VERSION}")
  if(NOT EXISTS "${DUCKDB_INCLUDE_DIR}/duckdb_extension.h")
    message(STATUS "marlo: fetching the C API headers of DuckDB ${MARLO_DUCKDB_VERSION}")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/marlo/cmake/fetch_duckdb_headers.py"
              "${MARLO_DUCKDB_VERSION}" "${DUCKDB_INCLUDE_DIR}"
      RESULT_VARIABLE _marlo_fetch_result)
    if(NOT _marlo_fetch_result EQUAL 0)
      message(FATAL_ERROR "marlo: could not obtain the DuckDB ${MARLO_DUCKDB_VERSION} C API headers; "
                          "set MARLO_DUCKDB_INCLUDE_DIR to a directory holding duckdb.h and duckdb_extension.h")
    endif()
  endif()
endif()

foreach(_h duckdb.h duckdb_extension.h)
  if(NOT EXISTS "${DUCKDB_INCLUDE_DIR}/${_h}")
    message(FATAL_ERROR "marlo: ${_h} not found in ${DUCKDB_INCLUDE_DIR}")
  endif()
endforeach()
message(STATUS "marlo: DuckDB C API headers in ${DUCKDB_INCLUDE_DIR}")
