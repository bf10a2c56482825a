# Datalog rules: library marlo_datalog (rule envelopes, plans against the
# catalog, stratification and the fixpoint's SQL; no DuckDB dependency) and its
# unit tests. Include after marlo_compiler.cmake.
get_filename_component(_marlo_datalog_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

file(GLOB _marlo_datalog_sources CONFIGURE_DEPENDS "${_marlo_datalog_dir}/src/datalog/*.cpp")
add_library(marlo_datalog STATIC ${_marlo_datalog_sources})
target_include_directories(marlo_datalog PUBLIC "${_marlo_datalog_dir}/include")
target_compile_features(marlo_datalog PUBLIC cxx_std_17)
target_link_libraries(marlo_datalog PUBLIC marlo_compiler)
set_target_properties(marlo_datalog PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_datalog PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  add_executable(test_datalog "${_marlo_datalog_dir}/tests/test_datalog.cpp")
  target_link_libraries(test_datalog PRIVATE marlo_datalog)
  target_include_directories(test_datalog PRIVATE "${_marlo_datalog_dir}/tests")
  add_test(NAME marlo_datalog COMMAND test_datalog)
endif()
