# What every program of the tree takes, applied once all targets exist.
# The version script keeps each executable's dynamic symbol table to the
# sanitizer hooks (cmake/program_exports.map says why), in every build: the
# product links the way its tests do.
set(TAVRIN_PROGRAM_EXPORTS ${CMAKE_SOURCE_DIR}/cmake/program_exports.map)
# Ninja links in the build folder; a copy of the script there is named without
# the tree's path, whose "$" CMake escapes twice in link options.
if(CMAKE_GENERATOR MATCHES "Ninja")
  configure_file(${TAVRIN_PROGRAM_EXPORTS} ${CMAKE_BINARY_DIR}/program_exports.map COPYONLY)
  set(_tavrin_exports_option "LINKER:--version-script=program_exports.map")
else()
  set(_tavrin_exports_option "LINKER:--version-script=${TAVRIN_PROGRAM_EXPORTS}")
endif()

function(_tavrin_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE "${_tavrin_exports_option}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TAVRIN_PROGRAM_EXPORTS})
      if(TAVRIN_SANITIZE)
        # The runtimes' defaults: the tests, their discovery at build time and
        # runs by hand then behave alike, with no environment to set.
        target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
      endif()
      set_property(GLOBAL APPEND PROPERTY TAVRIN_PROGRAMS ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _tavrin_programs(${subdir})
  endforeach()
endfunction()

function(_tavrin_all_programs)
  _tavrin_programs(${CMAKE_SOURCE_DIR})
  if(BUILD_TESTING)
    get_property(programs GLOBAL PROPERTY TAVRIN_PROGRAMS)
    list(TRANSFORM programs REPLACE "(.+)" "$<TARGET_FILE:\\1>")
    add_test(NAME ${TAVRIN_TEST_PREFIX}program_exports
             COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_program_exports ${TAVRIN_PROGRAM_EXPORTS} ${programs})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrin_all_programs)
