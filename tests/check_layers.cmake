# The layers point down: the core (config, shell, features, update) includes
# only the platform headers of src/platform/, neither the platform's
# implementations nor the test platform include the core, and the libraries
# link without a rescan group (which would hide a call up a layer).
#   cmake -DROOT=<source folder> "-DFAKE_SOURCES=<the test platform's sources>"
#         -P check_layers.cmake
# With -DFIXTURE=<empty folder> in place of ROOT, the check is run on a tree
# it writes there, with one fault of each kind, and must report each.

set(core_folders config shell features update)
list(JOIN core_folders "|" core)
# Spelt in two parts so that this file does not report itself.
string(CONCAT rescan "LINK_GROUP" ":RESCAN")

function(add_faults file pattern)
  file(STRINGS "${file}" lines REGEX "${pattern}")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH where "${root}" "${file}")
    string(APPEND found "\n  ${where}: ${line}")
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

function(check_folder folder pattern)
  file(GLOB_RECURSE files "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    add_faults("${file}" "^#include \"${pattern}")
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

# Sets found to the lines against the layers in the tree at root.
function(check_tree root fake_sources)
  set(found "")
  check_folder(src/platform "(${core})/")
  foreach(folder IN LISTS core_folders)
    check_folder(src/${folder} "platform/[a-z_]+/")
  endforeach()
  # The test platform's sources, as its library builds them.
  foreach(file IN LISTS fake_sources)
    add_faults("${file}" "^#include \"(${core})/")
  endforeach()
  file(GLOB_RECURSE cmake_files "${root}/cmake/*.cmake" "${root}/cmake/CMakeLists.txt"
       "${root}/src/CMakeLists.txt" "${root}/tests/*.cmake" "${root}/tests/CMakeLists.txt")
  foreach(file IN LISTS cmake_files ITEMS "${root}/CMakeLists.txt")
    if(EXISTS "${file}")
      add_faults("${file}" "${rescan}")
    endif()
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

if(DEFINED FIXTURE)
  file(REMOVE_RECURSE "${FIXTURE}")
  set(faults
      "src/platform/portable/reads_config.cpp|#include \"config/app_context.h\""
      "src/platform/desktop/logs.cpp|#include \"shell/log_file.h\""
      "src/platform/reads_update.h|#include \"update/update_loop.h\""
      "src/shell/reads_desktop.cpp|#include \"platform/desktop/app_state.h\""
      "tests/fake/fake_reads_core.cpp|#include \"features/hotkey_sync.h\""
      "src/platform/desktop/CMakeLists.txt|  \"$<${rescan},a,b>\""
      "CMakeLists.txt|  \"$<${rescan},a,b>\"")
  # Lines that keep to the layers, beside them.
  file(WRITE "${FIXTURE}/src/platform/portable/fine.cpp" "#include \"platform/url.h\"\n")
  file(WRITE "${FIXTURE}/src/shell/fine.cpp" "#include \"platform/shell.h\"\n#include \"config/app_context.h\"\n")
  set(fake_sources "${FIXTURE}/tests/fake/fake_reads_core.cpp")
  foreach(fault IN LISTS faults)
    string(REPLACE "|" ";" parts "${fault}")
    list(GET parts 0 path)
    list(GET parts 1 line)
    file(APPEND "${FIXTURE}/${path}" "${line}\n")
  endforeach()
  check_tree("${FIXTURE}" "${fake_sources}")
  set(missed "")
  foreach(fault IN LISTS faults)
    string(REPLACE "|" ": " expected "${fault}")
    string(FIND "${found}" "\n  ${expected}" at)
    if(at EQUAL -1)
      string(APPEND missed "\n  ${expected}")
    endif()
  endforeach()
  string(FIND "${found}" "fine.cpp" fine)
  if(missed OR NOT fine EQUAL -1)
    message(FATAL_ERROR "the check missed:${missed}\nit reported:${found}")
  endif()
  message(STATUS "every fault reported")
  return()
endif()

check_tree("${ROOT}" "${FAKE_SOURCES}")
if(found)
  message(FATAL_ERROR "an include or a link against the layers:${found}")
endif()
