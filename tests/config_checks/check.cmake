# Runs one build-setting check in script mode:
#   cmake -DCHECK=app_url -DVALUE=... -DTOLVEK_SETTINGS_CHECK=<tool>
#         [-DTOLVEK_ALLOW_LOOPBACK_HTTP=ON] -P check.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildSettings.cmake")
if(CHECK STREQUAL "version")
  tolvek_check_version("${VALUE}" TOLVEK_VERSION)
elseif(CHECK STREQUAL "app_url")
  tolvek_check_app_url("${VALUE}" TOLVEK_APP_URL)
elseif(CHECK STREQUAL "pubkey")
  tolvek_check_update_pubkey("${VALUE}" TOLVEK_UPDATE_PUBKEY)
elseif(CHECK STREQUAL "sign_in_hosts")
  string(REPLACE "," ";" hosts "${VALUE}")
  tolvek_check_sign_in_hosts("${hosts}" TOLVEK_SIGN_IN_HOSTS)
elseif(CHECK STREQUAL "window_icon")
  tolvek_check_window_icon("${VALUE}")
endif()
message(STATUS "accepted")
