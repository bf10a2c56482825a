# Unity (jumbo) build of the engine's libraries. A few sources of one library at a time are compiled
# as one translation unit, so the standard headers are parsed, and their inline functions and
# templates instantiated and optimised, once per batch instead of once per file: a full build (what
# `pip install .` does) costs far less compiler time. Batches never mix two libraries.
#
# Files of a batch share one translation unit, so a helper with internal linkage (anonymous
# namespace or `static`) becomes visible to the files after it. unity_batches.py therefore puts
# two files in one batch only when neither declares an internal name that the other also declares
# or mentions; the batches are planned again whenever a source changes. MARLO_UNITY_BUILD=OFF
# compiles file by file, which rebuilds faster after editing a single file.
#
# Include after every target that asks for it exists.
option(MARLO_UNITY_BUILD "Compile the engine's sources in batches (faster full builds)" ON)
set(MARLO_UNITY_BATCH_SIZE 8 CACHE STRING "Most sources in one translation unit of the engine's unity build")

if(MARLO_UNITY_BUILD)
  # the engine's libraries and its extension put themselves on this list when they are declared
  get_property(_marlo_unity_targets GLOBAL PROPERTY MARLO_UNITY_TARGETS)
  foreach(_marlo_target IN LISTS _marlo_unity_targets)
    get_target_property(_marlo_sources ${_marlo_target} SOURCES)
    # a source with compile options of its own is compiled alone
    set(_marlo_batchable "")
    foreach(_marlo_source IN LISTS _marlo_sources)
      get_source_file_property(_marlo_options "${_marlo_source}" TARGET_DIRECTORY ${_marlo_target} COMPILE_OPTIONS)
      if(_marlo_source MATCHES "\\.cpp$" AND NOT _marlo_options)
        list(APPEND _marlo_batchable "${_marlo_source}")
      endif()
    endforeach()
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/unity_batches.py" ${MARLO_UNITY_BATCH_SIZE}
              ${_marlo_batchable}
      OUTPUT_VARIABLE _marlo_plan RESULT_VARIABLE _marlo_plan_result)
    if(NOT _marlo_plan_result EQUAL 0)
      message(FATAL_ERROR "marlo: could not plan the unity batches of ${_marlo_target}; "
                          "configure with -DMARLO_UNITY_BUILD=OFF to compile file by file")
    endif()
    string(REPLACE "\n" ";" _marlo_plan "${_marlo_plan}")
    foreach(_marlo_line IN LISTS _marlo_plan)
      if(_marlo_line MATCHES "^([0-9]+) (.+)$")
        set_source_files_properties("${CMAKE_MATCH_2}" TARGET_DIRECTORY ${_marlo_target}
                                    PROPERTIES UNITY_GROUP "batch${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set_target_properties(${_marlo_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC caps inline growth in a unit larger than large-unit-insns; a batch is far larger than one
      # file, and would inline less than its files did alone (the engine's compiler then ran ~3% more
      # instructions). Lifting the cap inlines as the files did, at about the same compile time.
      target_compile_options(${_marlo_target} PRIVATE --param=large-unit-insns=1000000)
    endif()
    # an edit can make two files of a batch clash: plan again
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_marlo_batchable})
  endforeach()
endif()
