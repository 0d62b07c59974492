# Runs the demo once and checks its exit code and output:
#   cmake -DDEMO=<program> -DARGS=<list> -DEXPECT_RC=<n> -DEXPECT=<regex> [-DEMULATOR=<list>]
#         -P check_demo.cmake
execute_process(COMMAND ${EMULATOR} ${DEMO} ${ARGS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL EXPECT_RC)
  message(FATAL_ERROR "exit code ${rc}, expected ${EXPECT_RC}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "output does not match '${EXPECT}'\nstdout:\n${out}\nstderr:\n${err}")
endif()
