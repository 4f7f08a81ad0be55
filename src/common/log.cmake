# The plug-in loggers and the log settings.
target_sources(calvane_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_levels.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_text.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_hooks.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_output.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_line_logger.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_logger.cc
  ${CMAKE_CURRENT_LIST_DIR}/text_logger.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_flags.cc)

calvane_test(log_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_logger_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/text_logger_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/log_flags_test.cc
  LIBS calvane_common)

calvane_bench(log_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc
  LIBS calvane_common)
