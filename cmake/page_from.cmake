# The page-file table of another build folder, compiled into this one: a build
# of the C++ suites alone (the sanitizer build) needs no npm and runs no page
# suites of its own. The page's files are reached through a link, so the
# C++ page-table suite checks this build against them.
set(_page_table ${TAVRIN_PAGE_FROM}/page/page_assets_table.cpp)
if(NOT EXISTS ${_page_table})
  message(FATAL_ERROR "No page build in ${TAVRIN_PAGE_FROM}: build it there first")
endif()
add_library(tavrin_page STATIC ${_page_table})
target_link_libraries(tavrin_page PUBLIC tavrin_platform)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/page)
file(CREATE_LINK ${TAVRIN_PAGE_FROM}/page/dist ${CMAKE_BINARY_DIR}/page/dist SYMBOLIC)
