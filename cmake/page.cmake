# The page (ui/): an npm project built by Vite, compiled into the program as
# the page-file table (library tavrin_page). Each build folder has its own copy
# of the build (<build>/page/dist); `npm run build` alone writes ui/dist.

# Built and tested with the pinned Node.js and npm of scripts/pinned-node,
# whatever node the machine has on PATH.
set(PAGE_NODE_PIN ${CMAKE_SOURCE_DIR}/scripts/pinned-node)
execute_process(COMMAND ${PAGE_NODE_PIN} OUTPUT_VARIABLE PAGE_NODE_DIR RESULT_VARIABLE _pinned_node
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pinned_node EQUAL 0)
  message(FATAL_ERROR "The page needs the pinned Node.js; scripts/pinned-node failed")
endif()
set(TAVRIN_NPM ${PAGE_NODE_DIR}/bin/npm)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PAGE_NODE_PIN})

set(PAGE_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
set(PAGE_WORK_DIR ${CMAKE_BINARY_DIR}/page)
set(PAGE_DIST_DIR ${PAGE_WORK_DIR}/dist)

# Every build folder of this tree shares ui/node_modules, so installing takes
# the page folder's lock and builds hold it shared. The stamp lives inside
# node_modules: a missing node_modules, or a package file (or the Node.js pin)
# newer than the last install, runs `npm ci` again.
find_program(TAVRIN_FLOCK flock REQUIRED)
set(PAGE_INSTALL_STAMP ${PAGE_SOURCE_DIR}/node_modules/.tavrin-npm-ci)
add_custom_command(
  OUTPUT ${PAGE_INSTALL_STAMP}
  # npm and the pin reach the shell as arguments, so any path is one word.
  COMMAND ${TAVRIN_FLOCK} ${PAGE_SOURCE_DIR} sh -c
          "test -x node_modules/.bin/vite && test node_modules/.tavrin-npm-ci -nt package.json && test node_modules/.tavrin-npm-ci -nt package-lock.json && test node_modules/.tavrin-npm-ci -nt \"$2\" || { \"$1\" ci --no-audit --no-fund --loglevel=error && touch node_modules/.tavrin-npm-ci; }"
          sh ${TAVRIN_NPM} ${PAGE_NODE_PIN}
  DEPENDS ${PAGE_SOURCE_DIR}/package.json ${PAGE_SOURCE_DIR}/package-lock.json ${PAGE_NODE_PIN}
  WORKING_DIRECTORY ${PAGE_SOURCE_DIR}
  COMMENT "Installing the page's npm packages"
  VERBATIM)

# The build-time settings the page takes; a change rebuilds it.
file(CONFIGURE OUTPUT ${PAGE_WORK_DIR}/settings.txt
  CONTENT "TAVRIN_TRADING_SERVICE_URL=${TAVRIN_TRADING_SERVICE_URL}\n")

file(GLOB_RECURSE PAGE_INPUTS CONFIGURE_DEPENDS
  ${PAGE_SOURCE_DIR}/src/*
  ${PAGE_SOURCE_DIR}/public/*)
list(FILTER PAGE_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND PAGE_INPUTS
  ${PAGE_SOURCE_DIR}/index.html
  ${PAGE_SOURCE_DIR}/package.json
  ${PAGE_SOURCE_DIR}/package-lock.json
  ${PAGE_SOURCE_DIR}/.npmrc
  ${PAGE_SOURCE_DIR}/vite.config.ts
  ${PAGE_SOURCE_DIR}/tsconfig.json
  ${PAGE_WORK_DIR}/settings.txt)

add_executable(gen_page_assets ${CMAKE_SOURCE_DIR}/scripts/gen_page_assets.cpp)
target_link_libraries(gen_page_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(PAGE_TABLE_SOURCE ${PAGE_WORK_DIR}/page_assets_table.cpp)
add_custom_command(
  OUTPUT ${PAGE_TABLE_SOURCE}
  COMMAND ${TAVRIN_FLOCK} --shared ${PAGE_SOURCE_DIR}
          ${CMAKE_COMMAND} -E env TAVRIN_TRADING_SERVICE_URL=${TAVRIN_TRADING_SERVICE_URL}
          ${TAVRIN_NPM} run build --silent -- --logLevel warn --outDir ${PAGE_DIST_DIR}
  COMMAND gen_page_assets ${PAGE_DIST_DIR} ${PAGE_TABLE_SOURCE}
  DEPENDS ${PAGE_INPUTS} ${PAGE_INSTALL_STAMP} gen_page_assets
  WORKING_DIRECTORY ${PAGE_SOURCE_DIR}
  COMMENT "Building the page and its file table"
  VERBATIM)

add_library(tavrin_page STATIC ${PAGE_TABLE_SOURCE})
target_link_libraries(tavrin_page PUBLIC tavrin_platform)

# BUILD_TESTING is defined only after this file on a first configure.
if(NOT DEFINED BUILD_TESTING OR BUILD_TESTING)
  # The tests read (and Vitest writes its cache into) the shared
  # node_modules, so they hold the lock shared like the page build does.
  add_test(NAME page_vitest
    COMMAND ${TAVRIN_FLOCK} --shared ${PAGE_SOURCE_DIR} ${TAVRIN_NPM} test --silent
    WORKING_DIRECTORY ${PAGE_SOURCE_DIR})
  add_test(NAME page_chromium
    COMMAND ${TAVRIN_FLOCK} --shared ${PAGE_SOURCE_DIR} ${TAVRIN_NPM} run test:chromium --silent
    WORKING_DIRECTORY ${PAGE_SOURCE_DIR})
  set_tests_properties(page_vitest page_chromium PROPERTIES TIMEOUT 600)
  set_tests_properties(page_chromium PROPERTIES
    ENVIRONMENT "TAVRIN_PAGE_DIST=${PAGE_DIST_DIR};TAVRIN_PAGE_SCREENSHOTS=${PAGE_WORK_DIR}/screenshots")
endif()
