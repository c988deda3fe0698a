# Runs the batch program on examples/ULinput with the given tables, then the C test program on
# the same input, tables and the batch output.
#   cmake -DVORAXUPPER=... -DCTEST_PROGRAM=... -DTABLES=... -DINPUT=... -DWORK=... -P this
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(GLOB tables "${TABLES}/*.txt")
file(COPY ${tables} DESTINATION "${WORK}")
file(COPY_FILE "${INPUT}" "${WORK}/ULinput")
file(TOUCH "${WORK}/ULoutput")
execute_process(COMMAND "${VORAXUPPER}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "VORAXUpper failed (${rc})")
endif()
execute_process(COMMAND "${CTEST_PROGRAM}" "${TABLES}" "${WORK}/ULinput" "${WORK}/ULoutput" RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${WORK}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "c_interface_test failed (${rc})")
endif()
