# Checks of the build settings at configure time, and the generated source
# that carries them into the program.

# The web application's address: an absolute https address of the site's root
# (path "/", no query, no fragment) written as it serialises: lower-case host,
# no default port, no user name. A build that is not a release build may use a
# loopback http address instead, for the end-to-end tests.
function(tolvek_check_app_url value name)
  set(host "([a-z0-9]([a-z0-9-]*[a-z0-9])?)(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*")
  if(value MATCHES "^https://${host}(:([0-9]+))?/$")
    if(CMAKE_MATCH_6 STREQUAL "443")
      message(FATAL_ERROR "${name} \"${value}\" names the default port 443; leave it out")
    endif()
  elseif(value MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:([0-9]+))?/$")
    if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "MinSizeRel"
       OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      message(FATAL_ERROR "${name} \"${value}\" is an http address; a release build needs https")
    endif()
    if(CMAKE_MATCH_3 STREQUAL "80")
      message(FATAL_ERROR "${name} \"${value}\" names the default port 80; leave it out")
    endif()
  elseif(value MATCHES "^http://")
    message(FATAL_ERROR "${name} \"${value}\" is an http address; only a loopback address "
                        "(127.x.x.x, localhost, [::1]) may use http, and only in a test build")
  elseif(value MATCHES "^https://[^/?#]+/.")
    message(FATAL_ERROR "${name} \"${value}\" is not the site's root: the path must be \"/\" "
                        "with no query and no fragment")
  elseif(value MATCHES "^https://[^/?#]+$")
    message(FATAL_ERROR "${name} \"${value}\" must end in \"/\"")
  else()
    message(FATAL_ERROR "${name} \"${value}\" is not an absolute https root address in its "
                        "serialised form (lower-case host, no user name, path \"/\")")
  endif()
  if(value MATCHES ":([0-9]+)/$" AND CMAKE_MATCH_1 GREATER 65535)
    message(FATAL_ERROR "${name} \"${value}\" has a port above 65535")
  endif()
endfunction()

# The update signature public key: Base64 (152 characters) of a minisign
# public-key file: "untrusted comment: ..." and the key line "RW..." that
# holds "Ed", the 8-byte key id and the 32-byte Ed25519 key.
function(tolvek_check_update_pubkey value name)
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 152)
    message(FATAL_ERROR "${name} has ${length} characters; it must be the 152-character Base64 "
                        "text of a minisign public-key file")
  endif()
  if(NOT value MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "${name} is not Base64 text")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/pubkey.b64" "${value}")
  execute_process(COMMAND base64 -d "${CMAKE_BINARY_DIR}/pubkey.b64"
                  OUTPUT_VARIABLE decoded RESULT_VARIABLE failed ERROR_QUIET)
  file(REMOVE "${CMAKE_BINARY_DIR}/pubkey.b64")
  if(failed)
    message(FATAL_ERROR "${name} does not decode as Base64")
  endif()
  if(NOT decoded MATCHES "^untrusted comment: [^\n]*\n(RW[A-Za-z0-9+/]+=*)\n?$")
    message(FATAL_ERROR "${name} does not decode to a two-line minisign public-key file "
                        "(a comment line, then the key line starting \"RW\")")
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" key_length)
  if(NOT key_length EQUAL 56)
    message(FATAL_ERROR "${name}: the key line has ${key_length} characters; a minisign "
                        "Ed25519 public key has 56")
  endif()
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
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  foreach(host IN LISTS value)
    if(NOT host MATCHES "^${label}(\\.${label})*$")
      message(FATAL_ERROR "${name}: \"${host}\" is not a bare lower-case host name (no scheme, "
                          "port, path or upper-case letter)")
    endif()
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

function(tolvek_write_settings_source out app_url pubkey icon sign_in_hosts)
  tolvek_cxx_literal(app_url_literal "${app_url}")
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

namespace tolvek {

const std::string_view BUILD_APP_URL = ${app_url_literal};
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
