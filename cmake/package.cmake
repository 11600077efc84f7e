# The Debian package: tavrin_<version>_amd64.deb with /usr/bin/tavrin, its
# desktop entry and hicolor icons drawn from the window icon. scripts/package
# configures a Release build of its own and builds the target `deb` there.

find_package(ZLIB REQUIRED)

# Draws the window icon at a size and writes it as a PNG file.
add_executable(tavrin_icon_png ${CMAKE_SOURCE_DIR}/packaging/icon_png.cpp ${CMAKE_SOURCE_DIR}/config/window_icon.cpp)
target_include_directories(tavrin_icon_png PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tavrin_icon_png PRIVATE ZLIB::ZLIB)

if(TARGET tavrin)
  set(TAVRIN_DEB_FILE ${CMAKE_BINARY_DIR}/deb/tavrin_${PROJECT_VERSION}_amd64.deb)
  add_custom_target(deb
    COMMAND ${CMAKE_SOURCE_DIR}/packaging/assemble
            --binary $<TARGET_FILE:tavrin>
            --icon-tool $<TARGET_FILE:tavrin_icon_png>
            --version ${PROJECT_VERSION}
            --installer-kind "${TAVRIN_INSTALLER_KIND}"
            --work ${CMAKE_BINARY_DIR}/deb/work
            --output ${TAVRIN_DEB_FILE}
    DEPENDS tavrin tavrin_icon_png
    COMMENT "Building ${TAVRIN_DEB_FILE}"
    VERBATIM)
endif()

# The package's tests build it once (a Release build folder of their own, kept
# between runs) and check the one file. A sanitizer build leaves them to the
# plain build.
if(BUILD_TESTING AND NOT TAVRIN_SANITIZE AND NOT TAVRIN_PAGE_FROM)
  add_subdirectory(tests/package)
endif()
