# The suites node's test runner runs, as CTest tests: each tests/<suite>/*.test.js is the test
# <suite>.<file> with the label <suite>, run by scripts/node-test.sh from the repository's root,
# its cases' results in test-results/<suite>.<file>.xml of the build folder. MURVA_NODE_TESTS
# names the suites a build folder registers (test.sh: dev and web in build-node, desktop in
# build-e2e, package in build-package). A file's limit is node's for the file; CTest's time-out
# above it ends whatever the file left running.
set(MURVA_NODE_TESTS "" CACHE STRING "Node test suites to register with CTest: any of dev, web, desktop, package")
set(_node_test_suites dev web desktop package)
foreach(_suite IN LISTS MURVA_NODE_TESTS)
  if(NOT _suite IN_LIST _node_test_suites)
    message(FATAL_ERROR "MURVA_NODE_TESTS: no suite '${_suite}' (${_node_test_suites})")
  endif()
endforeach()

set(_node_test_results "${PROJECT_BINARY_DIR}/test-results")
set(_private_net "${PROJECT_SOURCE_DIR}/scripts/private-net.sh")
set(_with_display "${PROJECT_SOURCE_DIR}/scripts/with-display.sh")

# murva_node_suite(SUITE SECONDS [WRAP command...] [ENVIRONMENT var=value...]): one test per file
# of tests/SUITE; "@TEST@" in an environment value stands for the test's name.
function(murva_node_suite suite seconds)
  cmake_parse_arguments(PARSE_ARGV 2 _s "" "" "WRAP;ENVIRONMENT")
  file(GLOB _files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${suite}/*.test.js")
  if(NOT _files)
    message(FATAL_ERROR "tests/${suite} holds no *.test.js")
  endif()
  math(EXPR _limit "${seconds} + 60")
  foreach(_file IN LISTS _files)
    get_filename_component(_base "${_file}" NAME)
    string(REGEX REPLACE "\\.test\\.js$" "" _base "${_base}")
    set(_test "${suite}.${_base}")
    add_test(NAME "${_test}"
             COMMAND "${PROJECT_SOURCE_DIR}/scripts/node-test.sh" "${_node_test_results}/${_test}.xml"
                     ${seconds} "${_file}" ${_s_WRAP}
             WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    string(REPLACE "@TEST@" "${_test}" _environment "${_s_ENVIRONMENT}")
    set_tests_properties("${_test}" PROPERTIES LABELS ${suite} TIMEOUT ${_limit}
                         ENVIRONMENT "${_environment}")
  endforeach()
endfunction()

if("dev" IN_LIST MURVA_NODE_TESTS)
  # The substitutes' tests start their servers on port 0.
  murva_node_suite(dev 120)
endif()
if("web" IN_LIST MURVA_NODE_TESTS)
  # Each file has a browser and servers of its own on port 0, and a display. They serve the web
  # root as the program embeds it, built by the same script into build-web/ (target
  # murva_web_tests).
  murva_node_suite(web 600 WRAP "${_with_display}")
  # Built on every build of the target, as the tests refuse a web root older than its sources.
  add_custom_target(murva_web_tests
    COMMAND "${MURVA_NODE}" "${PROJECT_SOURCE_DIR}/scripts/build-web.js" "${PROJECT_SOURCE_DIR}/src"
            "${PROJECT_SOURCE_DIR}/build-web"
    COMMENT "Building the browser tests' web root"
    VERBATIM)
endif()
if("desktop" IN_LIST MURVA_NODE_TESTS)
  # The window tests drive the automation builds build-auto (the tests' own web root) and
  # build-e2e (the real web client). Each file on a private loopback, where the fixed ports
  # (9000, 18787) are its own and every attempt to reach outside is recorded (in
  # test-results/<test>.outside; the tests fail on any), and on a display of its own.
  murva_node_suite(desktop 600 WRAP "${_private_net}" "${_with_display}"
                   ENVIRONMENT "MURVA_OUTSIDE_LOG=${_node_test_results}/@TEST@.outside")
endif()
if("package" IN_LIST MURVA_NODE_TESTS)
  # The Debian package this build folder makes (target package), checked on a private loopback
  # where the validators cannot reach outside, and on a display for the installed program.
  murva_node_suite(package 300 WRAP "${_private_net}" "${_with_display}"
                   ENVIRONMENT "MURVA_PACKAGE_BUILD=${PROJECT_BINARY_DIR}")
endif()
