# The agent's tests that run a fake TallyPrime on its fixed port 9000 must not run at the same
# time (when the system denies them a network namespace of their own). The names of discovered
# tests exist only when ctest runs, so the lock is set by a file that ctest reads after them.
set(_agent_lock_file "${CMAKE_CURRENT_BINARY_DIR}/agent_tally_port_lock.cmake")
file(WRITE "${_agent_lock_file}" [=[
foreach(_agent_test IN LISTS agent_cycle_test_TESTS protocol_service_test_TESTS)
  set_tests_properties("${_agent_test}" PROPERTIES RESOURCE_LOCK tally_port_9000)
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_agent_lock_file}")
