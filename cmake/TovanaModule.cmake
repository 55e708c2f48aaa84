# Helpers that give every module the same shape:
#   tovana_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#       a static library tovana_<name> with the alias tovana::<name>; headers are included as
#       "<name>/file.hpp" from src/.
#   tovana_tests(<name> SOURCES ... [DEPS ...])
#       the one GoogleTest executable of a module, registered with ctest and labelled <name>.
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

function(tovana_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT TOVANA_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(tovana_${name}_tests ${ARG_SOURCES})
  target_compile_options(tovana_${name}_tests PRIVATE ${TOVANA_WARNINGS})
  target_link_libraries(tovana_${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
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
