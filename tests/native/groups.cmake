# Groups of test programs, each with the properties its tests share. The names of discovered
# tests exist only when ctest runs, so each group's properties are set by a file that ctest reads
# after the tests are discovered.
function(murva_test_group group)
  cmake_parse_arguments(PARSE_ARGV 1 _g "" "" "PROGRAMS;PROPERTIES")
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/group_${group}.cmake")
  set(_lists "")
  foreach(_program IN LISTS _g_PROGRAMS)
    string(APPEND _lists " ${_program}_TESTS")
  endforeach()
  file(WRITE "${_file}" "foreach(_test IN LISTS${_lists})
  set_tests_properties(\"\${_test}\" PROPERTIES ${_g_PROPERTIES})
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# The agent's tests that run a fake TallyPrime on its fixed port 9000 must not run at the same
# time (when the system denies them a network namespace of their own).
murva_test_group(tally_port_9000
  PROGRAMS agent_cycle_test agent_fault_test protocol_service_test
  PROPERTIES RESOURCE_LOCK tally_port_9000)

# The agent and the session under ThreadSanitizer (ctest -L tsan; target murva_tsan_tests):
# pushes from the main thread race the agent's copy of the session.
set(_tsan_programs agent_rules_test agent_cycle_test agent_loop_test protocol_service_test
                   session_test)
# The agent asks GIO for the system's proxies, and GIO hands the lookup to a thread of GLib's own.
murva_test_group(tsan PROGRAMS ${_tsan_programs} PROPERTIES LABELS tsan
  ENVIRONMENT TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp)
add_custom_target(murva_tsan_tests DEPENDS ${_tsan_programs})
