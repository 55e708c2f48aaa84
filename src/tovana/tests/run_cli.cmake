# Runs one command line of the executable for ctest:
#   cmake -DEXE=<path> -DARGS=<a;b> [-DEXPECT=<text>] [-DSHOULD_FAIL=ON] -P run_cli.cmake
# Fails unless the exit status is zero (non-zero with SHOULD_FAIL) and, when EXPECT is given, the
# standard output contains that text.
execute_process(COMMAND "${EXE}" ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(SHOULD_FAIL)
  if(status EQUAL 0)
    message(FATAL_ERROR "`tovana ${ARGS}` exited 0, expected a failure")
  endif()
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR "`tovana ${ARGS}` exited ${status}")
endif()
if(DEFINED EXPECT)
  string(FIND "${out}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "`tovana ${ARGS}` did not print `${EXPECT}`")
  endif()
endif()
