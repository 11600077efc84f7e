# A second build of the C++ suites under AddressSanitizer and
# UndefinedBehaviorSanitizer (or ThreadSanitizer by hand). Every target of the
# tree takes the flags, so the sanitizer runtimes see our code whole.
set(TAVRIN_SANITIZE "" CACHE STRING
    "Sanitizers for every target, as -fsanitize takes them: address,undefined or thread (empty: none)")
set(TAVRIN_PAGE_FROM "" CACHE PATH
    "Another build folder whose page build this one compiles in (empty: build the page here)")
option(TAVRIN_E2E "Build the end-to-end program and its desktop suite" ON)

if(TAVRIN_SANITIZE)
  # An undefined-behaviour report fails the test that caused it.
  add_compile_options(-fsanitize=${TAVRIN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TAVRIN_SANITIZE} -fno-sanitize-recover=all)
  # Every program of the build carries the runtimes' defaults (cmake/programs.cmake).
  # Its tests sit beside those of a plain build in one CTest run.
  set(TAVRIN_TEST_PREFIX "sanitized.")
endif()

# Other build folders (the sanitizer build, the fuzz targets) whose tests this
# folder's CTest runs too, so that one run and one summary cover them all. A
# folder not built yet shows as a failing test.
set(TAVRIN_TEST_ALSO "" CACHE STRING "Build folders whose tests this folder's CTest runs as well")
if(TAVRIN_TEST_ALSO)
  set(_also "")
  foreach(dir ${TAVRIN_TEST_ALSO})
    get_filename_component(name ${dir} NAME)
    string(APPEND _also "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n  subdirs(\"${dir}\")\n"
                        "else()\n  add_test(${name}_not_built /bin/false)\nendif()\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_also.cmake CONTENT "${_also}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/test_also.cmake)
endif()
