# The impairment relay and the SDP rewriting that points a session at it (Linux only): used by
# the engine's tests and by the link benchmark, which builds without the test suite.
include_guard(GLOBAL)
add_library(lu_impair_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/impair_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_relay_candidate.cpp)
target_include_directories(lu_impair_relay PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lu_impair_relay PUBLIC Threads::Threads)
