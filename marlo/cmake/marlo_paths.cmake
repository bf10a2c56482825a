# Path walks and regular path queries: library marlo_paths (pattern automata, the
# RPQ marker, the walker; no DuckDB dependency) and its unit tests. Include after
# marlo_core.cmake and marlo_ast.cmake, before marlo_compiler.cmake (the compiler
# checks RPQ markers with it).
get_filename_component(_marlo_paths_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

file(GLOB _marlo_paths_sources CONFIGURE_DEPENDS "${_marlo_paths_dir}/src/paths/*.cpp")
add_library(marlo_paths STATIC ${_marlo_paths_sources})
target_include_directories(marlo_paths PUBLIC "${_marlo_paths_dir}/include")
target_compile_features(marlo_paths PUBLIC cxx_std_17)
target_link_libraries(marlo_paths PUBLIC marlo_core marlo_ast)
set_target_properties(marlo_paths PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_paths PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  add_executable(test_paths "${_marlo_paths_dir}/tests/test_paths.cpp")
  target_link_libraries(test_paths PRIVATE marlo_paths)
  target_include_directories(test_paths PRIVATE "${_marlo_paths_dir}/tests")
  add_test(NAME marlo_paths COMMAND test_paths)
endif()
