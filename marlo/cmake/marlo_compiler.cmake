# The query compiler: library marlo_compiler (AST records -> DuckDB SQL; no
# DuckDB dependency), its unit tests and its benchmark. Include after
# marlo_core.cmake and marlo_ast.cmake.
get_filename_component(_marlo_compiler_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(_marlo_compiler_repo "${_marlo_compiler_dir}/.." ABSOLUTE)

file(GLOB _marlo_compiler_sources CONFIGURE_DEPENDS
     "${_marlo_compiler_dir}/src/compiler/*.cpp"
     "${_marlo_compiler_dir}/src/compiler/bind/*.cpp"
     "${_marlo_compiler_dir}/src/compiler/plan/*.cpp"
     "${_marlo_compiler_dir}/src/compiler/emit/*.cpp")
add_library(marlo_compiler STATIC ${_marlo_compiler_sources})
target_include_directories(marlo_compiler PUBLIC "${_marlo_compiler_dir}/include")
target_compile_features(marlo_compiler PUBLIC cxx_std_17)
target_link_libraries(marlo_compiler PUBLIC marlo_paths marlo_graph_algorithms marlo_core marlo_ast)
set_target_properties(marlo_compiler PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_compiler PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  add_executable(test_compiler "${_marlo_compiler_dir}/tests/test_compiler.cpp")
  target_link_libraries(test_compiler PRIVATE marlo_compiler)
  target_include_directories(test_compiler PRIVATE "${_marlo_compiler_dir}/tests")
  add_test(NAME marlo_compiler COMMAND test_compiler)
endif()

# Not a test: run by hand (cmake --build . --target bench_compiler && ./bench_compiler).
add_executable(bench_compiler EXCLUDE_FROM_ALL "${_marlo_compiler_repo}/bench/bench_compiler.cpp")
target_link_libraries(bench_compiler PRIVATE marlo_compiler)
