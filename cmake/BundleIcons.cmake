# The bundle icons of TOLVEK_BUNDLE_ICON_DIR as the Linux desktop uses them:
# the PNG ones become the window icon (compiled in) and the icon theme's
# application icons (installed). Their sizes are read from the files, so that
# each lands in the theme folder of its real size (128x128@2x.png holds
# 256 x 256 pixels).

set(TOLVEK_BUNDLE_PNG_ICONS 32x32.png 128x128.png 128x128@2x.png)

# The width of a square PNG file; any other file stops the configuration.
function(tolvek_png_icon_size path out)
  file(READ "${path}" header LIMIT 24 HEX)
  # The signature, the IHDR chunk's length and type, then width and height.
  if(NOT header MATCHES "^89504e470d0a1a0a0000000d49484452(........)(........)$")
    message(FATAL_ERROR "TOLVEK_BUNDLE_ICON_DIR: \"${path}\" is not a PNG image")
  endif()
  math(EXPR width "0x${CMAKE_MATCH_1}")
  math(EXPR height "0x${CMAKE_MATCH_2}")
  if(NOT width EQUAL height OR width LESS 16 OR width GREATER 1024)
    message(FATAL_ERROR "TOLVEK_BUNDLE_ICON_DIR: \"${path}\" is ${width} x ${height} pixels; "
                        "an application icon is square, 16 to 1024 pixels wide")
  endif()
  set(${out} "${width}" PARENT_SCOPE)
endfunction()

# Fails when two of the PNG icons have the same size: each would replace the
# other in the icon theme.
function(tolvek_check_bundle_png_icons dir)
  set(seen "")
  foreach(icon IN LISTS TOLVEK_BUNDLE_PNG_ICONS)
    tolvek_png_icon_size("${dir}/${icon}" size)
    if(size IN_LIST seen)
      message(FATAL_ERROR "TOLVEK_BUNDLE_ICON_DIR: two icons are ${size} x ${size} pixels")
    endif()
    list(APPEND seen "${size}")
  endforeach()
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${dir}/32x32.png ${dir}/128x128.png ${dir}/128x128@2x.png)
endfunction()

# The PNG icons' bytes as a C++ source for the desktop platform's window icon.
function(tolvek_write_bundle_icons_source out dir)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(icon IN LISTS TOLVEK_BUNDLE_PNG_ICONS)
    file(READ "${dir}/${icon}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "constexpr unsigned char ICON_${index}[] = {${bytes}};\n")
    string(APPEND entries "    {ICON_${index}, sizeof ICON_${index}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(content "// Generated from the bundle icons; do not edit.
#include \"platform/desktop/bundle_icons.h\"

namespace tolvek::desktop {

namespace {
${arrays}}  // namespace

const std::array<std::span<const unsigned char>, ${index}> BUNDLE_PNG_ICONS = {{
${entries}}};

}  // namespace tolvek::desktop
")
  file(WRITE "${out}.new" "${content}")
  configure_file("${out}.new" "${out}" COPYONLY)
endfunction()
