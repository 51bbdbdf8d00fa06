# cmake -D PROGRAM=<fuzzer> -D RUNS=<n> -D ARGUMENTS=<options;scratch> -D CORPUS=<dirs> -P FuzzFixedRun.cmake
#
# Replays the corpus, then runs RUNS more inputs: libFuzzer's -runs counts the replay too.
file(GLOB_RECURSE inputs LIST_DIRECTORIES false ${CORPUS})
list(LENGTH inputs count)
math(EXPR runs "${count} + ${RUNS}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    ${PROGRAM} -runs=${runs} ${ARGUMENTS} ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${result})")
endif()
