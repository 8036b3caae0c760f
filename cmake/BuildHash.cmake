# A short hash of the source tree goes into the build information; outside a git checkout the
# text "nogit" stands in so that a tarball still builds.
execute_process(COMMAND git rev-parse --short=8 HEAD
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  OUTPUT_VARIABLE LU_BUILD_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _lu_git_rc)
if(NOT _lu_git_rc EQUAL 0 OR LU_BUILD_HASH STREQUAL "")
  set(LU_BUILD_HASH "nogit")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_hash.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/build_hash.h @ONLY)
