# Flags every target of this project builds with.

# Keep debug info and frame pointers in every build: errors record their
# stack by walking frame pointers and name the frames from the symbol and
# line tables. Line tables (-g1) are all that naming frames needs and keep
# the program a quarter of the size; build with -g for a debugger.
set(CALVANE_DEBUG_INFO "-g1" CACHE STRING "Debug-info flag of every target: -g1 or -g")
add_compile_options(${CALVANE_DEBUG_INFO} -fno-omit-frame-pointer -fno-optimize-sibling-calls)

# Record source paths relative to the repository, for log sources and stack
# frames. The build directory maps to "." so that debug-info paths of files
# compiled there stay relative too.
add_compile_options(
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=./"
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

if(CALVANE_SANITIZE)
  add_compile_options(-fsanitize=${CALVANE_SANITIZE} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CALVANE_SANITIZE})
endif()

# Warnings as errors for our own code; generated code is left alone.
function(calvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wnon-virtual-dtor -Woverloaded-virtual -Wvla
    -Wformat-security)
endfunction()

# One gtest binary per folder, registered with CTest.
function(calvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  calvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the binaries through CALVANE_BUILD_DIR; the Makefile also
  # exports CALVANE_SOURCE_DIR (a second variable here would be split off the
  # property list by test discovery).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CALVANE_BUILD_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
endfunction()

# A Google Benchmark target; built with the project, run by `make bench`.
function(calvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  calvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
