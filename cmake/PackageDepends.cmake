# Run by CPack after the staging install, before the DEB generator writes the
# package's control file. The generator appends what the shared-library scan
# (dpkg-shlibdeps) finds, with the versions the program needs; the run-time
# list keeps only the packages that the scan does not name, so that no
# package is depended on twice (Debian refuses two relations on libstdc++6).

cmake_policy(SET CMP0057 NEW)  # IN_LIST: CPack runs scripts under old policies

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(program "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_TOLVEK_PROGRAM}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/tolvek-shlibdeps")
file(REMOVE_RECURSE "${work}")
# dpkg-shlibdeps reads the package's control file, which has nothing to say here.
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O "${program}" WORKING_DIRECTORY "${work}"
                OUTPUT_VARIABLE scan ERROR_VARIABLE scan_error RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${work}")
if(failed)
  message(FATAL_ERROR "dpkg-shlibdeps could not scan ${program}: ${scan_error}")
endif()
string(REGEX REPLACE "^.*Depends=" "" scan "${scan}")
string(REGEX MATCHALL "(^|[,|] *)[a-z0-9][a-z0-9+.-]+" scanned "${scan}")
list(TRANSFORM scanned REPLACE "^[,|] *" "")

set(depends "")
foreach(package IN LISTS CPACK_TOLVEK_RUN_PACKAGES)
  if(NOT package IN_LIST scanned)
    list(APPEND depends "${package}")
  endif()
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
