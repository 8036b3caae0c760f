# mbedTLS from Debian ships no pkg-config or CMake package, so find it by hand.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(lu_mbedtls INTERFACE)
target_include_directories(lu_mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(lu_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
add_library(lu_cjson INTERFACE)
target_link_libraries(lu_cjson INTERFACE PkgConfig::CJSON)
