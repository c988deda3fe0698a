# The batch program's static storage stays small: the tables and the engine's arrays live on the
# heap of a table set and a workspace, not in the executable's initialised or zeroed data.
#   cmake -DPROGRAM=... -P static_size_test.cmake
execute_process(COMMAND size -A "${PROGRAM}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size failed on ${PROGRAM}")
endif()
foreach(section .data .bss)
  string(REGEX MATCH "\n\\${section} +([0-9]+)" m "${out}")
  set(bytes "${CMAKE_MATCH_1}")
  if(bytes STREQUAL "")
    set(bytes 0)
  endif()
  message(STATUS "${section}: ${bytes} bytes")
  if(bytes GREATER 65536)
    message(FATAL_ERROR "${section} of ${PROGRAM} holds ${bytes} bytes (at most 65536 expected)")
  endif()
endforeach()
