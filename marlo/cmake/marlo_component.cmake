# marlo_component(<name> [DIRS <dir>...] [SOURCES <file>...] [DEPENDS <target>...]
#                 [PRIVATE_DEPENDS <target>...] [INCLUDES <dir>...] [TESTS <test>...] [BENCHMARKS <bench>...])
#
# Declares the engine library marlo_<name>: every .cpp file below marlo/src/<dir> for each of DIRS
# (default: the name itself), plus SOURCES (relative to marlo/). The files are found again whenever
# one comes or goes, so a new source file joins its library without a CMake edit. Public headers are
# under marlo/include (and INCLUDES); DEPENDS are linked publicly, PRIVATE_DEPENDS privately.
# Each of TESTS is a unit test program marlo/tests/<test>.cpp linked against the library and run by
# ctest, built when MARLO_BUILD_TESTS is ON; each of BENCHMARKS is a program bench/<bench>.cpp, built
# only on request (cmake --build . --target <bench>). The library takes part in the unity build.
set(MARLO_WARNINGS "")
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(MARLO_WARNINGS -Wall -Wextra)
endif()

function(marlo_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
                        "DIRS;SOURCES;DEPENDS;PRIVATE_DEPENDS;INCLUDES;TESTS;BENCHMARKS")
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  get_filename_component(repo "${root}/.." ABSOLUTE)
  if(NOT arg_DIRS)
    set(arg_DIRS ${name})
  endif()
  set(patterns "")
  foreach(dir IN LISTS arg_DIRS)
    list(APPEND patterns "${root}/src/${dir}/*.cpp")
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${patterns})
  foreach(source IN LISTS arg_SOURCES)
    list(APPEND sources "${root}/${source}")
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "marlo: the component ${name} has no source file under ${arg_DIRS}")
  endif()

  set(library marlo_${name})
  add_library(${library} STATIC ${sources})
  target_include_directories(${library} PUBLIC "${root}/include" ${arg_INCLUDES})
  target_compile_features(${library} PUBLIC cxx_std_17)
  target_link_libraries(${library} PUBLIC ${arg_DEPENDS} PRIVATE ${arg_PRIVATE_DEPENDS})
  set_target_properties(${library} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
  target_compile_options(${library} PRIVATE ${MARLO_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY MARLO_UNITY_TARGETS ${library})

  if(MARLO_BUILD_TESTS)
    foreach(test IN LISTS arg_TESTS)
      add_executable(${test} "${root}/tests/${test}.cpp")
      target_link_libraries(${test} PRIVATE ${library})
      target_include_directories(${test} PRIVATE "${root}/tests")
      set_target_properties(${test} PROPERTIES CXX_EXTENSIONS OFF)
      target_compile_options(${test} PRIVATE ${MARLO_WARNINGS})
      add_test(NAME ${test} COMMAND ${test})
    endforeach()
  endif()
  foreach(bench IN LISTS arg_BENCHMARKS)
    add_executable(${bench} EXCLUDE_FROM_ALL "${repo}/bench/${bench}.cpp")
    target_link_libraries(${bench} PRIVATE ${library})
  endforeach()
endfunction()
