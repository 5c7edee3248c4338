# Checks of the build settings at configure time, and the generated source
# that carries them into the program.

# The tool that judges the version, the address, the sign-in hosts and the
# update key with the program's own semver parser, URL library and key reader
# (cmake/settings_check). It is
# built before anything else, once per build folder, and again when those
# sources change; a change to them configures the build again, so that the
# settings are judged by the code that reads them.
function(tolvek_build_settings_check)
  set(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/settings_check")
  set(binary "${CMAKE_BINARY_DIR}/settings-check")
  set(portable "${CMAKE_SOURCE_DIR}/src/platform/portable")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${source}/CMakeLists.txt" "${source}/check_build_setting.cpp"
    "${portable}/url.cpp" "${portable}/url_host.cpp" "${portable}/url_percent.cpp"
    "${portable}/url_internal.h" "${portable}/updater_minisign.cpp"
    "${CMAKE_SOURCE_DIR}/src/config/semver.cpp")
  if(NOT EXISTS "${binary}/CMakeCache.txt")
    set(make_program)
    if(CMAKE_MAKE_PROGRAM)
      set(make_program "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -S "${source}" -B "${binary}" -G "${CMAKE_GENERATOR}"
              ${make_program} "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
              "-DTOLVEK_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(failed)
      file(REMOVE "${binary}/CMakeCache.txt")
      message(FATAL_ERROR "The build settings' check tool could not be configured:\n${output}")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${binary}" --parallel 4
                  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "The build settings' check tool could not be built:\n${output}")
  endif()
  set(TOLVEK_SETTINGS_CHECK "${binary}/check_build_setting" PARENT_SCOPE)
endfunction()

# Runs the tool on one setting; a refusal stops the configure with the tool's
# sentence.
function(tolvek_run_settings_check kind name value)
  if(NOT EXISTS "${TOLVEK_SETTINGS_CHECK}")
    message(FATAL_ERROR "The build settings' check tool is missing: \"${TOLVEK_SETTINGS_CHECK}\"")
  endif()
  execute_process(COMMAND "${TOLVEK_SETTINGS_CHECK}" ${kind} ${name} "${value}" ${ARGN}
                  RESULT_VARIABLE refused OUTPUT_VARIABLE sentence
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(refused STREQUAL "1")
    message(FATAL_ERROR "${sentence}")
  elseif(NOT refused STREQUAL "0")
    message(FATAL_ERROR "The build settings' check tool could not judge ${name}: ${refused}")
  endif()
endfunction()

# The program's version: a semantic version as the program's own parser reads
# it (no leading "v", no leading zeros), which the start line, the updater's
# comparison and the releases use.
function(tolvek_check_version value name)
  tolvek_run_settings_check(version ${name} "${value}")
endfunction()

# The web application's address: an absolute https address of the site's root
# (path "/", no query, no fragment, no user name), written exactly as the URL
# library serialises it. Plain http to a loopback address only with the test
# builds' permission TOLVEK_ALLOW_LOOPBACK_HTTP.
function(tolvek_check_app_url value name)
  set(permission)
  if(TOLVEK_ALLOW_LOOPBACK_HTTP)
    set(permission allow-loopback-http)
  endif()
  tolvek_run_settings_check(app-url ${name} "${value}" ${permission})
endfunction()

# The update signature public key: Base64 (152 characters) of a minisign
# public-key file that the updater's key reader takes: "untrusted comment: ..."
# and the key line of 42 bytes: "Ed", the 8-byte key id and the Ed25519 key.
function(tolvek_check_update_pubkey value name)
  tolvek_run_settings_check(pubkey ${name} "${value}")
endfunction()

# The identity provider's sign-in hosts that the main window may show: exactly
# two host names as the URL library writes them (lower-case ASCII, IDNs in
# their xn-- form), with no scheme, user name, port, path or trailing dot.
function(tolvek_check_sign_in_hosts value name)
  list(LENGTH value count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "${name} \"${value}\" has ${count} entries; it must be a list of the "
                        "two sign-in host names (\"host;host\")")
  endif()
  foreach(host IN LISTS value)
    tolvek_run_settings_check(sign-in-host ${name} "${host}")
  endforeach()
endfunction()

function(tolvek_check_window_icon path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "TOLVEK_WINDOW_ICON \"${path}\" does not exist")
  endif()
  file(SIZE "${path}" size)
  if(NOT size EQUAL 1024)
    message(FATAL_ERROR "TOLVEK_WINDOW_ICON \"${path}\" has ${size} bytes; the window icon is "
                        "16 x 16 RGBA pixels, 1,024 bytes")
  endif()
endfunction()

function(tolvek_check_bundle_icons dir)
  foreach(icon 32x32.png 128x128.png 128x128@2x.png icon.ico)
    if(NOT EXISTS "${dir}/${icon}")
      message(FATAL_ERROR "TOLVEK_BUNDLE_ICON_DIR \"${dir}\" has no ${icon}")
    endif()
  endforeach()
endfunction()

# Escapes a text for a C++ string literal.
function(tolvek_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# With APP_URL_FROM_ENVIRONMENT (the end-to-end program's settings) the address
# is the built default of e2e_app_url_from_environment, which the run may name.
function(tolvek_write_settings_source out version app_url pubkey icon sign_in_hosts)
  cmake_parse_arguments(PARSE_ARGV 6 arg "APP_URL_FROM_ENVIRONMENT" "" "")
  tolvek_cxx_literal(version_literal "${version}")
  tolvek_cxx_literal(app_url_literal "${app_url}")
  set(app_url_include "")
  set(app_url_value "${app_url_literal}")
  if(arg_APP_URL_FROM_ENVIRONMENT)
    set(app_url_include "#include \"app_url_from_environment.h\"\n")
    set(app_url_value "e2e_app_url_from_environment(${app_url_literal})")
  endif()
  tolvek_cxx_literal(pubkey_literal "${pubkey}")
  set(sign_in_literals "")
  foreach(host IN LISTS sign_in_hosts)
    tolvek_cxx_literal(host_literal "${host}")
    list(APPEND sign_in_literals "${host_literal}")
  endforeach()
  list(JOIN sign_in_literals ", " sign_in_literals)
  file(READ "${icon}" icon_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
  set(content "// Generated from the build settings; do not edit.
#include \"config/build_settings.h\"
${app_url_include}
namespace tolvek {

const std::string_view BUILD_VERSION = ${version_literal};
const std::string_view BUILD_APP_URL = ${app_url_value};
const std::string_view BUILD_UPDATE_PUBKEY = ${pubkey_literal};
const std::array<std::string_view, 2> BUILD_SIGN_IN_HOSTS = {${sign_in_literals}};

namespace {
constexpr std::uint8_t WINDOW_ICON_PIXELS[1024] = {${icon_bytes}};
}
const std::uint8_t* const BUILD_WINDOW_ICON_PIXELS = WINDOW_ICON_PIXELS;

}  // namespace tolvek
")
  # Written through a copy so that an unchanged setting does not rebuild.
  file(WRITE "${out}.new" "${content}")
  configure_file("${out}.new" "${out}" COPYONLY)
endfunction()
