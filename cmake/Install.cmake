# Install rules for a Linux desktop: the program, its launcher, its icons in
# the hicolor theme and its AppStream metadata, all below the install prefix
# (GNUInstallDirs), so that one set of rules serves a system package (/usr)
# and a per-user install (~/.local) alike.
#
#   cmake --install build --prefix ~/.local

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/BundleIcons.cmake)

# The identifier names the launcher, the icon and the metadata, as the
# program names its window class and its notifications after it.
set(TOLVEK_APP_ID "com.tolvek.desktop")
set(tolvek_linux "${CMAKE_SOURCE_DIR}/resources/linux")
set(tolvek_generated "${CMAKE_BINARY_DIR}/linux")

# Whatever the installing user's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tolvek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(icon IN LISTS TOLVEK_BUNDLE_PNG_ICONS)
  tolvek_png_icon_size("${TOLVEK_BUNDLE_ICON_DIR}/${icon}" size)
  install(FILES "${TOLVEK_BUNDLE_ICON_DIR}/${icon}"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${TOLVEK_APP_ID}.png)
endforeach()

# The release date for the metadata and the changelog: the build's date, or
# SOURCE_DATE_EPOCH's for a reproducible build.
string(TIMESTAMP TOLVEK_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file("${tolvek_linux}/${TOLVEK_APP_ID}.metainfo.xml.in"
               "${tolvek_generated}/${TOLVEK_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${tolvek_generated}/${TOLVEK_APP_ID}.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The launcher's Exec names the installed program by its full path, which is
# known only when installing (cmake --install --prefix, or the package's).
install(CODE "
  set(TOLVEK_DESKTOP_ENTRY_TEMPLATE \"${tolvek_linux}/${TOLVEK_APP_ID}.desktop.in\")
  set(TOLVEK_DESKTOP_ENTRY_FOLDER \"${tolvek_generated}\")
  set(TOLVEK_DESKTOP_ENTRY_NAME \"${TOLVEK_APP_ID}.desktop\")
  set(TOLVEK_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TOLVEK_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(TOLVEK_PROGRAM_NAME \"$<TARGET_FILE_NAME:tolvek>\")
")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallDesktopEntry.cmake")

# Compressed as Debian wants its documentation: at most, and without a time stamp.
function(tolvek_gzip source target)
  execute_process(COMMAND gzip -9 -n -c "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${source}")
  endif()
endfunction()

string(SUBSTRING "${TOLVEK_RELEASE_DATE}" 0 4 TOLVEK_RELEASE_YEAR)
configure_file("${tolvek_linux}/tolvek.1.in" "${tolvek_generated}/tolvek.1" @ONLY)
tolvek_gzip("${tolvek_generated}/tolvek.1" "${tolvek_generated}/tolvek.1.gz")
install(FILES "${tolvek_generated}/tolvek.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright and changelog, where Debian looks for them.
set(TOLVEK_PACKAGE_MAINTAINER "Tolvek <packages@tolvek.example>" CACHE STRING
    "The maintainer that the packages name, as \"Name <address>\"")
if(NOT TOLVEK_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "TOLVEK_PACKAGE_MAINTAINER \"${TOLVEK_PACKAGE_MAINTAINER}\" is not of the "
                      "form \"Name <address>\"")
endif()
configure_file("${tolvek_linux}/copyright.in" "${tolvek_generated}/copyright" @ONLY)
string(TIMESTAMP tolvek_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${tolvek_generated}/changelog.new"
     "tolvek (${TOLVEK_DEBIAN_VERSION}) unstable; urgency=medium\n\n"
     "  * Tolvek ${TOLVEK_VERSION}.\n\n"
     " -- ${TOLVEK_PACKAGE_MAINTAINER}  ${tolvek_changelog_date}\n")
configure_file("${tolvek_generated}/changelog.new" "${tolvek_generated}/changelog" COPYONLY)
tolvek_gzip("${tolvek_generated}/changelog" "${tolvek_generated}/changelog.gz")
install(FILES "${tolvek_generated}/copyright" "${tolvek_generated}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
