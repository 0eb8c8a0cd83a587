# Libraries the core opens on first use (platform/shared_library) instead of
# linking: their headers are compiled against, their files never linked, and
# each is opened by the SONAME read here from the file the build found, so the
# development package is not needed to run.
find_program(QUORVEL_READELF readelf REQUIRED)

# An interface library `name` with the include folders, compile flags and
# definitions of `imported`, without its libraries: linked where `imported`
# would be, so the compile lines stay as they were.
function(quorvel_headers_of name imported)
  add_library(${name} INTERFACE)
  get_target_property(dirs ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(options ${imported} INTERFACE_COMPILE_OPTIONS)
  get_target_property(definitions ${imported} INTERFACE_COMPILE_DEFINITIONS)
  if(dirs)
    target_include_directories(${name} SYSTEM INTERFACE ${dirs})
  endif()
  if(options)
    target_compile_options(${name} INTERFACE ${options})
  endif()
  if(definitions)
    target_compile_definitions(${name} INTERFACE ${definitions})
  endif()
endfunction()

# Gives `source` the compile definition QUORVEL_<NAME>_SONAME (NAME in upper
# case, '-' and '.' as '_'): the SONAME of lib<name>.so, the one among `files`.
function(quorvel_soname source name)
  foreach(file ${ARGN})
    get_filename_component(base ${file} NAME)
    if(NOT base STREQUAL "lib${name}.so")
      continue()
    endif()
    execute_process(COMMAND ${QUORVEL_READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([A-Za-z0-9._+-]+)\\]")
      message(FATAL_ERROR "${file} names no SONAME")
    endif()
    string(TOUPPER "${name}" key)
    string(MAKE_C_IDENTIFIER "${key}" key)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS "QUORVEL_${key}_SONAME=\"${CMAKE_MATCH_1}\"")
    # Every SONAME the program opens, for the package's test of its Depends.
    set_property(GLOBAL APPEND PROPERTY QUORVEL_OPENED_SONAMES ${CMAKE_MATCH_1})
    return()
  endforeach()
  message(FATAL_ERROR "lib${name}.so is not among ${ARGN}")
endfunction()
