# The Debian package: /usr/lib/kovira holds the application folder; the
# command /usr/bin/kovira is a link to its executable, which finds the folder
# through the link; the desktop entry and the icon (drawn from the page's
# favicon by FFmpeg) go where desktops look for them.
set(link "${CMAKE_BINARY_DIR}/package/kovira")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
file(CREATE_LINK ../lib/kovira/kovira "${link}" SYMBOLIC)
install(FILES "${link}" DESTINATION bin)
install(FILES workspace/kovira.desktop DESTINATION share/applications)

find_program(KOVIRA_FFMPEG ffmpeg REQUIRED)
set(favicon "${PROJECT_SOURCE_DIR}/workspace/Assets/Kovira_Favicon_4_1_5.ico")
set(icons)
foreach(size_stream 16:0 32:1 48:2)
  string(REPLACE ":" ";" pair "${size_stream}")
  list(GET pair 0 size)
  list(GET pair 1 stream)
  set(icon "${CMAKE_BINARY_DIR}/package/icon-${size}.png")
  add_custom_command(OUTPUT "${icon}"
    COMMAND "${KOVIRA_FFMPEG}" -v error -y -i "${favicon}" -map 0:${stream} -frames:v 1 "${icon}"
    DEPENDS "${favicon}" VERBATIM)
  install(FILES "${icon}" DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME kovira.png)
  list(APPEND icons "${icon}")
endforeach()
add_custom_target(kovira_icons ALL DEPENDS ${icons})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovira)
set(CPACK_PACKAGE_VENDOR "Kovira")
set(CPACK_PACKAGE_CONTACT "Kovira developers <developers@kovira.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kovira video studio, served to the web browser from this computer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, espeak-ng, xdg-utils")
include(CPack)
