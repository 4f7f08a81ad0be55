# The JSON codec and the generic object form.
target_sources(calvane_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_value.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_parse.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_encode.cc
  ${CMAKE_CURRENT_LIST_DIR}/unstructured.cc)

calvane_test(json_test
  SOURCES json_test.cc
  LIBS calvane_common)
target_compile_definitions(json_test PRIVATE CALVANE_JSON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

calvane_bench(json_bench
  SOURCES json_bench.cc
  LIBS calvane_common)
target_compile_definitions(json_bench PRIVATE
  CALVANE_JSON_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
