# The stand-in browser that the desktop's handler for web addresses launches.
target_compile_definitions(oauth_flow_test PRIVATE MURVA_NODE_PROGRAM="${MURVA_NODE}"
  MURVA_STAND_IN_BROWSER="${CMAKE_CURRENT_SOURCE_DIR}/stand_in_browser.js")
