# The program's version and the commit it is built from, for
# `calvane-plugin --version`. Nothing else about the build goes in (no date,
# no path), so the same commit builds the same bytes.
set(CALVANE_COMMIT "" CACHE STRING "Commit the binary reports; empty: ask git when configuring")

set(calvane_commit "${CALVANE_COMMIT}")
if(NOT calvane_commit)
  find_package(Git QUIET)
  set(calvane_commit "unknown")
  if(GIT_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND head)
      set(calvane_commit "${head}")
      # Configure again whenever HEAD moves, so that the reported commit never
      # lags behind the sources.
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-dir --git-common-dir
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE dirs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REPLACE "\n" ";" dirs "${dirs}")
      list(LENGTH dirs dir_count)
      if(dir_count EQUAL 2)
        list(GET dirs 0 git_dir)
        list(GET dirs 1 common_dir)
        set(watched "${git_dir}/HEAD" "${common_dir}/packed-refs")
        if(ref)
          list(APPEND watched "${common_dir}/${ref}")
        endif()
        foreach(file IN LISTS watched)
          if(EXISTS "${file}")
            set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
endif()
set(CALVANE_VERSION_COMMIT "${calvane_commit}")
