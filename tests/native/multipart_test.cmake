# The upload body is also read by Node's own form-data parser, run by this script.
target_compile_definitions(multipart_test PRIVATE
  MURVA_FORMDATA_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/formdata.js")
