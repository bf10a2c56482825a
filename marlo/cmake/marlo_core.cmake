# The engine's core: everything that needs no DuckDB. The extension target
# links it; its unit tests build and run without a database.
#
# Include this file from any CMakeLists (paths are taken from its own location).
# Tests are registered with add_test when MARLO_BUILD_TESTS (declared by the
# top-level CMakeLists, OFF by default) is ON; ctest finds them from the top
# build directory only if the top-level CMakeLists calls enable_testing() (or
# include(CTest)) before this file is included.

get_filename_component(MARLO_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

find_package(Threads REQUIRED)

file(GLOB MARLO_CORE_SOURCES CONFIGURE_DEPENDS
     "${MARLO_ROOT}/src/catalog/*.cpp"
     "${MARLO_ROOT}/src/common/*.cpp"
     "${MARLO_ROOT}/src/graph/*.cpp"
     "${MARLO_ROOT}/src/fivm/*.cpp")
list(APPEND MARLO_CORE_SOURCES "${MARLO_ROOT}/src/engine_state.cpp")

add_library(marlo_core STATIC ${MARLO_CORE_SOURCES})
target_include_directories(marlo_core PUBLIC "${MARLO_ROOT}/include")
target_compile_features(marlo_core PUBLIC cxx_std_17)
set_target_properties(marlo_core PROPERTIES
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON)
target_link_libraries(marlo_core PUBLIC Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_core PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  foreach(marlo_test_name test_mapping_string test_catalog test_edge_cache_fivm test_fivm_views)
    add_executable(${marlo_test_name} "${MARLO_ROOT}/tests/${marlo_test_name}.cpp")
    target_link_libraries(${marlo_test_name} PRIVATE marlo_core)
    set_target_properties(${marlo_test_name} PROPERTIES CXX_EXTENSIONS OFF)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      target_compile_options(${marlo_test_name} PRIVATE -Wall -Wextra)
    endif()
    add_test(NAME marlo_${marlo_test_name} COMMAND ${marlo_test_name})
  endforeach()
endif()
