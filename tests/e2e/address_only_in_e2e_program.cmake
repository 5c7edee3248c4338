# The product must not read the variable that names the end-to-end program's
# web app (a run could change the product's address); the end-to-end program
# must, else this check would see nothing. A program that reads it holds its
# name.
file(STRINGS "${PRODUCT}" found REGEX "TOLVEK_E2E_APP_URL")
if(found)
  message(FATAL_ERROR "${PRODUCT} holds \"TOLVEK_E2E_APP_URL\": the product would take its "
                      "address from the environment")
endif()
file(STRINGS "${E2E}" found REGEX "TOLVEK_E2E_APP_URL")
if(NOT found)
  message(FATAL_ERROR "${E2E} does not hold \"TOLVEK_E2E_APP_URL\": the check sees nothing")
endif()
