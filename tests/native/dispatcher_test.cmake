# The argument cases the dispatcher's tests share with the browser tests' native stand-in.
target_compile_definitions(dispatcher_test PRIVATE
  MURVA_ARGUMENT_CASES="${PROJECT_SOURCE_DIR}/tests/argument-cases.json")
