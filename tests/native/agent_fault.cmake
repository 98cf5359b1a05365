# The fault run serves TallyPrime on its fixed port 9000: it takes the same lock as the other
# agent tests that do (read by ctest after the tests are discovered).
set(_fault_lock_file "${CMAKE_CURRENT_BINARY_DIR}/agent_fault_lock.cmake")
file(WRITE "${_fault_lock_file}" [=[
foreach(_fault_test IN LISTS agent_fault_test_TESTS)
  set_tests_properties("${_fault_test}" PROPERTIES RESOURCE_LOCK tally_port_9000)
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_fault_lock_file}")
