# The program as a Debian package (and an RPM one where rpmbuild is there),
# made from the install rules (cmake/Install.cmake) with CPack:
#
#   cpack --config build/CPackConfig.cmake -G DEB
#
# Its dependencies are what the shared-library scan of the program finds
# (dpkg-shlibdeps) and the run-time package list, scripts/packages-run.txt,
# which also names what the program loads without linking it (the web
# engine's helper processes, Qt's plugins, xdg-open, the fonts).

set(tolvek_run_list "${CMAKE_SOURCE_DIR}/scripts/packages-run.txt")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${tolvek_run_list}")
file(STRINGS "${tolvek_run_list}" tolvek_run_lines)
set(tolvek_run_packages "")
foreach(line IN LISTS tolvek_run_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[a-z0-9][a-z0-9+.-]+$")
    message(FATAL_ERROR "scripts/packages-run.txt: \"${line}\" is not a Debian package name")
  endif()
  list(APPEND tolvek_run_packages "${line}")
endforeach()

set(CPACK_PACKAGE_NAME "tolvek")
set(CPACK_PACKAGE_VENDOR "Tolvek")
set(CPACK_PACKAGE_VERSION "${TOLVEK_DEBIAN_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TOLVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop window and tray icon for the Tolvek web application")
# Lines of the extended description, each at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Tolvek shows the Tolvek web application in its own window and keeps running"
  "with an icon in the tray when the window is closed. Due reminders appear as"
  "desktop notifications, a keyboard shortcut chosen by the web application"
  "shows and hides the window, and the program can start with the desktop"
  "session. The package manager keeps this package up to date: when a newer"
  "version is published, the program says so once. Only the per-user install"
  "made by a release's installer updates itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
find_program(TOLVEK_RPMBUILD rpmbuild)
if(TOLVEK_RPMBUILD)
  list(APPEND CPACK_GENERATOR "RPM")
endif()

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Read by PackageDepends.cmake, which sets the run list's part of Depends.
set(CPACK_TOLVEK_RUN_PACKAGES "${tolvek_run_packages}")
set(CPACK_TOLVEK_PROGRAM "${CMAKE_INSTALL_BINDIR}/tolvek")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageDepends.cmake")

set(CPACK_RPM_FILE_NAME "RPM-DEFAULT")
set(CPACK_RPM_PACKAGE_RELEASE "1")
set(CPACK_RPM_PACKAGE_EPOCH "0")
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
# Only the program's own folders; the shared ones belong to the system.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/icons /usr/share/icons/hicolor /usr/share/metainfo)

include(CPack)
