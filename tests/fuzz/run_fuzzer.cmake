# Runs one libFuzzer target for SECONDS from its seed corpus (SOURCE_DIR/corpus/TARGET) and the
# inputs that once failed (SOURCE_DIR/regressions/TARGET), with a fresh scratch corpus and
# artifact folder under WORK_DIR. Prints the number of executed inputs; on a failure, the tail of
# the log and where the failing input was saved.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/corpus" "${WORK_DIR}/artifacts")
set(inputs "${SOURCE_DIR}/corpus/${TARGET}")
if(IS_DIRECTORY "${SOURCE_DIR}/regressions/${TARGET}")
  list(APPEND inputs "${SOURCE_DIR}/regressions/${TARGET}")
endif()
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -print_final_stats=1
          "-artifact_prefix=${WORK_DIR}/artifacts/" "${WORK_DIR}/corpus" ${inputs}
  OUTPUT_FILE "${WORK_DIR}/log" ERROR_FILE "${WORK_DIR}/log"
  RESULT_VARIABLE result)
file(STRINGS "${WORK_DIR}/log" log)
if(NOT result EQUAL 0)
  list(LENGTH log lines)
  math(EXPR first "${lines} - 40")
  if(first LESS 0)
    set(first 0)
  endif()
  list(SUBLIST log ${first} 40 tail)
  list(JOIN tail "\n" tail)
  message(FATAL_ERROR "${tail}\nfuzz_${TARGET} failed (${result}); add the input from "
                      "${WORK_DIR}/artifacts/ to tests/fuzz/regressions/${TARGET}/")
endif()
list(FILTER log INCLUDE REGEX "^stat::number_of_executed_units")
message(STATUS "fuzz_${TARGET} ${log}")
