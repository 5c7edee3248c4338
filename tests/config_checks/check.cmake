# Runs one build-setting check in script mode:
#   cmake -DCHECK=app_url -DVALUE=... [-DCMAKE_BUILD_TYPE=Release] -P check.cmake
set(CMAKE_BINARY_DIR "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildSettings.cmake")
if(CHECK STREQUAL "app_url")
  tolvek_check_app_url("${VALUE}" TOLVEK_APP_URL)
elseif(CHECK STREQUAL "pubkey")
  tolvek_check_update_pubkey("${VALUE}" TOLVEK_UPDATE_PUBKEY)
elseif(CHECK STREQUAL "window_icon")
  tolvek_check_window_icon("${VALUE}")
endif()
message(STATUS "accepted")
