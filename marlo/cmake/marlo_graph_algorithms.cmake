# Graph algorithms: library marlo_graph_algorithms (the graph, the catalogue of
# algorithms and their parameters; no DuckDB dependency) and its unit tests.
# Include after marlo_core.cmake and marlo_ast.cmake.
get_filename_component(_marlo_graph_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

file(GLOB _marlo_graph_sources CONFIGURE_DEPENDS "${_marlo_graph_dir}/src/graph_algorithms/*.cpp")
add_library(marlo_graph_algorithms STATIC ${_marlo_graph_sources})
target_include_directories(marlo_graph_algorithms PUBLIC "${_marlo_graph_dir}/include")
target_compile_features(marlo_graph_algorithms PUBLIC cxx_std_17)
target_link_libraries(marlo_graph_algorithms PUBLIC marlo_core marlo_ast)
set_target_properties(marlo_graph_algorithms PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_graph_algorithms PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  add_executable(test_graph_algorithms "${_marlo_graph_dir}/tests/test_graph_algorithms.cpp")
  target_link_libraries(test_graph_algorithms PRIVATE marlo_graph_algorithms)
  target_include_directories(test_graph_algorithms PRIVATE "${_marlo_graph_dir}/tests")
  add_test(NAME marlo_graph_algorithms COMMAND test_graph_algorithms)
endif()
