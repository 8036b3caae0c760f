# mbedTLS from Debian ships no pkg-config or CMake package, so find it by hand.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(lu_mbedtls INTERFACE)
target_include_directories(lu_mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(lu_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
if(WIN32)
  # mbedTLS's entropy source and socket layer: CryptGenRandom (advapi32) and Windows Sockets.
  target_link_libraries(lu_mbedtls INTERFACE Threads::Threads ws2_32 advapi32)
endif()

add_library(lu_cjson INTERFACE)
if(CMAKE_CROSSCOMPILING)
  # The cross build's cJSON (tools/build-windows-deps.sh) is static with hidden symbols; its
  # header must be told so, or it declares every function as imported from a DLL.
  find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
  find_library(CJSON_LIB cjson REQUIRED)
  target_include_directories(lu_cjson INTERFACE ${CJSON_INCLUDE_DIR})
  target_link_libraries(lu_cjson INTERFACE ${CJSON_LIB})
  target_compile_definitions(lu_cjson INTERFACE CJSON_HIDE_SYMBOLS)
else()
  pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
  target_link_libraries(lu_cjson INTERFACE PkgConfig::CJSON)
endif()
