# Helpers that give every module the same shape:
#   tovana_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#       a static library tovana_<name> with the alias tovana::<name>; headers are included as
#       "<name>/file.hpp" from src/.
#   tovana_tests(<name> [BATCHED] SOURCES ... [DEPS ...])
#       the one GoogleTest executable of a module, registered with ctest and labelled <name>.
#       BATCHED compiles its test files in batches (see tovana_test_batches below).
#   tovana_bench(<name> SOURCES ... [DEPS ...])
#       a Google Benchmark executable; built, never run by the test command.

set(TOVANA_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(TOVANA_SANITIZE)
  # Sanitizer instrumentation makes GCC report false uninitialised and mismatched-delete warnings
  # in dependencies' headers; those builds look for faults at run time, the normal build for
  # warnings.
  set(TOVANA_WARNINGS -Wall -Wextra -Wpedantic)
endif()

function(tovana_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tovana_${name} STATIC ${ARG_SOURCES})
  add_library(tovana::${name} ALIAS tovana_${name})
  target_include_directories(tovana_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tovana_${name} PRIVATE ${TOVANA_WARNINGS})
  target_link_libraries(tovana_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Test files parse the same heavy headers (GoogleTest, the module's own) and emit the same inline
# code; compiled a few to a unit they cost about half as much. A batch holds files of one folder,
# included by their path under src/ so that the batch file is the same text in every clone and the
# compiler cache finds it. The clang check builds without batches, so a file still has to include
# what it uses. A file whose helpers would collide with another's gets a namespace of its own; one
# that GCC cannot compile beside others (a few coroutine tests) is marked
# SKIP_UNITY_BUILD_INCLUSION and compiled alone.
option(TOVANA_TEST_BATCHES "Compile the test files of BATCHED modules a few to a unit" ON)
set(TOVANA_TEST_BATCH_SIZE 6 CACHE STRING "Test files to a batch")

function(tovana_tests name)
  cmake_parse_arguments(ARG "BATCHED" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT TOVANA_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(tovana_${name}_tests ${ARG_SOURCES})
  target_compile_options(tovana_${name}_tests PRIVATE ${TOVANA_WARNINGS})
  target_link_libraries(tovana_${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_BATCHED AND TOVANA_TEST_BATCHES)
    # Deferred: a module's CMakeLists adds test files after this call.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tovana_test_batches tovana_${name}_tests)")
  endif()
  gtest_discover_tests(tovana_${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${name} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

function(tovana_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(tovana_${name}_bench ${ARG_SOURCES})
  target_compile_options(tovana_${name}_bench PRIVATE ${TOVANA_WARNINGS})
  target_link_libraries(tovana_${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Replaces the target's test files under src/ by batch files of at most TOVANA_TEST_BATCH_SIZE files
# of one folder each; a batch file is rewritten only when its text changes.
function(tovana_test_batches target)
  get_target_property(sources ${target} SOURCES)
  set(root ${PROJECT_SOURCE_DIR}/src)
  set(folders "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(alone ${path} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    file(RELATIVE_PATH relative ${root} ${path})
    if(relative MATCHES "^\\.\\." OR NOT relative MATCHES "/tests/")
      continue()
    endif()
    get_filename_component(folder ${relative} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders ${key})
    list(APPEND files_${key} ${relative})
    list(APPEND batched ${path})
  endforeach()
  if(NOT batched)
    return()
  endif()
  list(REMOVE_DUPLICATES folders)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(batch_files "")
  foreach(key IN LISTS folders)
    list(SORT files_${key})
    set(index 0)
    set(count 0)
    set(text "")
    list(LENGTH files_${key} total)
    set(seen 0)
    foreach(relative IN LISTS files_${key})
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR seen "${seen} + 1")
      if(count EQUAL TOVANA_TEST_BATCH_SIZE OR seen EQUAL total)
        set(batch ${dir}/${key}_${index}.cpp)
        file(WRITE ${batch}.new "${text}")
        file(COPY_FILE ${batch}.new ${batch} ONLY_IF_DIFFERENT)
        file(REMOVE ${batch}.new)
        list(APPEND batch_files ${batch})
        math(EXPR index "${index} + 1")
        set(count 0)
        set(text "")
      endif()
    endforeach()
  endforeach()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batch_files})
endfunction()
