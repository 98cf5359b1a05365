# Once more on a desktop without proxy settings: GIO chooses its resolver once per process.
gtest_discover_tests(proxy_decision_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                     TEST_SUFFIX .WithoutDesktopSettings TEST_LIST proxy_decision_test_no_desktop
                     PROPERTIES TIMEOUT 300 ENVIRONMENT MURVA_TEST_DESKTOP=none)
