# The layers point down: the core (config, shell, features, update) includes
# only the platform headers of src/platform/, and neither the platform's
# implementations nor the test platform include the core.
#   cmake -DROOT=<source folder> "-DFAKE_SOURCES=<the test platform's sources>"
#         -P check_layers.cmake

set(core_folders config shell features update)
list(JOIN core_folders "|" core)
set(found "")

function(check_folder folder pattern)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^#include \"${pattern}")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH where "${ROOT}" "${file}")
      string(APPEND found "\n  ${where}: ${line}")
    endforeach()
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

check_folder(src/platform "(${core})/")
foreach(folder IN LISTS core_folders)
  check_folder(src/${folder} "platform/[a-z_]+/")
endforeach()
# The test platform's sources, as its library builds them.
foreach(file IN LISTS FAKE_SOURCES)
  file(STRINGS "${file}" lines REGEX "^#include \"(${core})/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH where "${ROOT}" "${file}")
    string(APPEND found "\n  ${where}: ${line}")
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "an include against the layers:${found}")
endif()
