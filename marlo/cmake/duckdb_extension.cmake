# marlo_duckdb_extension(<target> NAME <extension> VERSION <version> ENTRY <source>
#                        [SOURCES <source>...] [INCLUDES <dir>...] [LINK <target>...]
#                        [INSTALL_RPATH <path>] [UNITY])
#
# Builds a DuckDB loadable extension on the C extension API of MARLO_DUCKDB_VERSION: the shared
# library <target> (ENTRY holds DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM; every source reaches the C API
# through the handles, guards and registration of marlo_capi), stamped with DuckDB's metadata footer
# into <extension>.duckdb_extension, which is installed into the package and copied beside the
# package's modules for a source checkout. UNITY puts the target's sources in the unity build.
# Include from the top-level CMakeLists, after duckdb_headers.cmake.

# DuckDB's platform string for the footer (what PRAGMA platform prints).
if(NOT MARLO_PLATFORM)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _marlo_cpu)
  if(_marlo_cpu MATCHES "^(x86_64|amd64)$")
    set(_marlo_arch amd64)
  elseif(_marlo_cpu MATCHES "^(aarch64|arm64)$")
    set(_marlo_arch arm64)
  else()
    set(_marlo_arch "${_marlo_cpu}")
  endif()
  if(APPLE)
    set(MARLO_PLATFORM "osx_${_marlo_arch}")
  elseif(WIN32)
    set(MARLO_PLATFORM "windows_${_marlo_arch}")
  else()
    set(MARLO_PLATFORM "linux_${_marlo_arch}")
  endif()
endif()

function(marlo_duckdb_extension target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNITY" "NAME;VERSION;ENTRY;INSTALL_RPATH" "SOURCES;INCLUDES;LINK")
  foreach(required NAME VERSION ENTRY)
    if(NOT arg_${required})
      message(FATAL_ERROR "marlo_duckdb_extension(${target}): ${required} is required")
    endif()
  endforeach()

  add_library(${target} SHARED ${arg_ENTRY} ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${arg_INCLUDES})
  target_compile_definitions(${target} PRIVATE DUCKDB_EXTENSION_NAME=${arg_NAME})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # C API callbacks have fixed signatures, whose parameters a callback need not use
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    # the C API header zero-initialises its function table with {0}
    set_source_files_properties(${arg_ENTRY} PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
  endif()
  target_link_libraries(${target} PRIVATE marlo_capi ${arg_LINK})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_NAME}_unstamped PREFIX "" SUFFIX ".so"
    CXX_EXTENSIONS OFF CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(arg_INSTALL_RPATH)
    set_target_properties(${target} PROPERTIES
      SKIP_BUILD_RPATH ON INSTALL_RPATH "${arg_INSTALL_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  if(NOT APPLE AND NOT WIN32)
    # keep the symbols of our static parts private to the extension
    target_link_options(${target} PRIVATE "-Wl,--exclude-libs,ALL")
  endif()
  if(arg_UNITY)
    set_property(GLOBAL APPEND PROPERTY MARLO_UNITY_TARGETS ${target})
  endif()

  set(stamped "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.duckdb_extension")
  set(stamp "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/append_metadata.py")
  add_custom_command(
    OUTPUT "${stamped}"
    COMMAND "${Python_EXECUTABLE}" "${stamp}" $<TARGET_FILE:${target}> "${stamped}"
            ${MARLO_PLATFORM} "v${MARLO_DUCKDB_VERSION}" ${arg_VERSION} C_STRUCT
    # a source checkout finds the extension beside the package's modules
    COMMAND ${CMAKE_COMMAND} -E copy "${stamped}" "${PROJECT_SOURCE_DIR}/tolvin_duckdb/${arg_NAME}.duckdb_extension"
    DEPENDS ${target} "${stamp}"
    COMMENT "Stamping ${arg_NAME}.duckdb_extension (${MARLO_PLATFORM}, DuckDB v${MARLO_DUCKDB_VERSION})")
  add_custom_target(${target}_stamped ALL DEPENDS "${stamped}")
  install(FILES "${stamped}" DESTINATION tolvin_duckdb)
endfunction()
