# Settings of the deployment and the short build hashes that the build information reports.
set(LU_DEFAULT_RTC_SERVICE_URL "https://rtc-service.varIrUZU.invalid" CACHE STRING
  "RTC service base URL used until the application sets one")
set(LU_DEFAULT_CS_ENDPOINT "https://cs-platform.varIrUZU.invalid" CACHE STRING
  "Cloud-storage platform endpoint used when the application gives none")

# The 8-byte table that descrambles connect strings; the RTC service must use the same one.
set(LU_CONNECT_STR_TABLE "9c3e71a5d2468b0f" CACHE STRING "Connect-string descrambling table, 16 hex digits")
if(NOT LU_CONNECT_STR_TABLE MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "LU_CONNECT_STR_TABLE must be 16 hex digits")
endif()
string(LENGTH "${LU_CONNECT_STR_TABLE}" _lu_table_len)
if(NOT _lu_table_len EQUAL 16)
  message(FATAL_ERROR "LU_CONNECT_STR_TABLE must be 16 hex digits")
endif()
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," LU_CONNECT_STR_TABLE_BYTES "${LU_CONNECT_STR_TABLE}")

# Outside a git checkout the text "nogit" stands in, so that a source tarball still builds.
function(lu_git_hash out_var)
  execute_process(COMMAND git log -1 --format=%h --abbrev=8 ${ARGN}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR hash STREQUAL "")
    set(hash "nogit")
  endif()
  set(${out_var} ${hash} PARENT_SCOPE)
endfunction()
lu_git_hash(LU_BUILD_HASH)
# The transport's hash is that of the last change to the transport itself.
lu_git_hash(LU_TRANSPORT_BUILD_HASH -- transport engine)
if(LU_TRANSPORT_BUILD_HASH STREQUAL "nogit")
  set(LU_TRANSPORT_BUILD_HASH ${LU_BUILD_HASH})
endif()

# Cloud-storage platform deployments: the API hosts of the test environment, and the statistics
# base URLs of the test and production environments in their https and http forms.
set(LU_CS_TEST_HOST "cs-platform-test.varIrUZU.invalid" CACHE STRING
  "API host of the cloud-storage test environment")
set(LU_CS_LEGACY_TEST_HOST "cs-platform-test-legacy.varIrUZU.invalid" CACHE STRING
  "Former API host of the cloud-storage test environment")
set(LU_CS_STATS_URL_TEST_HTTPS "https://cs-stats-test.varIrUZU.invalid" CACHE STRING
  "Statistics base URL of the test environment (https)")
set(LU_CS_STATS_URL_TEST_HTTP "http://cs-stats-test.varIrUZU.invalid" CACHE STRING
  "Statistics base URL of the test environment (http)")
set(LU_CS_STATS_URL_PROD_HTTPS "https://cs-stats.varIrUZU.invalid" CACHE STRING
  "Statistics base URL of production (https)")
set(LU_CS_STATS_URL_PROD_HTTP "http://cs-stats.varIrUZU.invalid" CACHE STRING
  "Statistics base URL of production (http)")

# Test builds must not reach past 127.0.0.0/8, not even by resolving a built-in host name: a
# test that leaves an endpoint at its default (the statistics reports above all) then meets a
# closed loopback port at once instead of a DNS query and a remote host.
if(LU_SANITIZE OR LU_TSAN)
  set(_lu_loopback_default ON)
else()
  set(_lu_loopback_default OFF)
endif()
option(LU_LOOPBACK_DEFAULTS "Built-in service URLs point at a closed port on 127.0.0.1 (test builds)"
  ${_lu_loopback_default})
if(LU_LOOPBACK_DEFAULTS)
  set(LU_DEFAULT_RTC_SERVICE_URL "https://127.0.0.1:9/rtc")
  set(LU_DEFAULT_CS_ENDPOINT "https://127.0.0.1:9/cs")
  set(LU_CS_STATS_URL_TEST_HTTPS "https://127.0.0.1:9/stats-test")
  set(LU_CS_STATS_URL_TEST_HTTP "http://127.0.0.1:9/stats-test")
  set(LU_CS_STATS_URL_PROD_HTTPS "https://127.0.0.1:9/stats")
  set(LU_CS_STATS_URL_PROD_HTTP "http://127.0.0.1:9/stats")
endif()

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_config.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/build_config.h @ONLY)
