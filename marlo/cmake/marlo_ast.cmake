# The AST reader: library marlo_ast (no DuckDB dependency), its tests and its benchmark.
# Include after project(); tests are registered when testing is enabled.
# MARLO_AST_EXAMPLES names the markdown file of golden AST texts that test_ast_reader_examples reads;
# it defaults to the design notes beside the repository.
get_filename_component(_marlo_ast_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(_marlo_ast_repo "${_marlo_ast_dir}/.." ABSOLUTE)

file(GLOB _marlo_ast_sources CONFIGURE_DEPENDS "${_marlo_ast_dir}/src/ast/*.cpp")
add_library(marlo_ast STATIC ${_marlo_ast_sources})
target_include_directories(marlo_ast PUBLIC "${_marlo_ast_dir}/include")
target_compile_features(marlo_ast PUBLIC cxx_std_17)
set_target_properties(marlo_ast PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(marlo_ast PRIVATE -Wall -Wextra)
endif()

if(MARLO_BUILD_TESTS)
  add_executable(test_ast_reader "${_marlo_ast_dir}/tests/test_ast_reader.cpp")
  target_link_libraries(test_ast_reader PRIVATE marlo_ast)
  target_include_directories(test_ast_reader PRIVATE "${_marlo_ast_dir}/tests")

  add_test(NAME marlo_ast_reader COMMAND test_ast_reader)

  set(MARLO_AST_EXAMPLES "${_marlo_ast_repo}/../shared/design/ast-examples.md"
      CACHE FILEPATH "Markdown file of golden AST texts read by test_ast_reader")
  if(EXISTS "${MARLO_AST_EXAMPLES}")
    add_test(NAME marlo_ast_reader_examples COMMAND test_ast_reader "${MARLO_AST_EXAMPLES}")
  else()
    message(STATUS "marlo: ${MARLO_AST_EXAMPLES} not found; the AST example-file test is not registered")
  endif()
endif()

# Not a test: run by hand (cmake --build . --target bench_ast_reader && ./bench_ast_reader).
add_executable(bench_ast_reader EXCLUDE_FROM_ALL "${_marlo_ast_repo}/bench/bench_ast_reader.cpp")
target_link_libraries(bench_ast_reader PRIVATE marlo_ast)
