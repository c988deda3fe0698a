# Installs the build tree into a fresh prefix, builds the example consumer against it, and runs
# both the consumer and the installed tool from outside their folders.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SRC=... -DGENERATOR=... -DCXX_COMPILER=...
#         -DEXTRA_FLAGS=... -DFIXTURE_WRITER=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(v BUILD_DIR WORK_DIR CONSUMER_SRC GENERATOR CXX_COMPILER FIXTURE_WRITER)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install test: ${v} not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    message(FATAL_ERROR "install test: '${cmd}' failed (${rc})\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

include(GNUInstallDirs)
foreach(f "${CMAKE_INSTALL_BINDIR}/upperlim" "${CMAKE_INSTALL_BINDIR}/VORAXUpper"
          "${CMAKE_INSTALL_INCLUDEDIR}/upperlim/upperlim/upperlim.h"
          "${CMAKE_INSTALL_LIBDIR}/cmake/upperlim/upperlimConfig.cmake"
          "${CMAKE_INSTALL_LIBDIR}/cmake/upperlim/upperlimConfigVersion.cmake"
          "${CMAKE_INSTALL_LIBDIR}/cmake/upperlim/upperlimTargets.cmake")
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "install test: ${f} was not installed")
  endif()
endforeach()

# Until the shipped tables exist, put fixture tables where the installed ones belong, so that the
# installed tool's own lookup of its tables is exercised either way.
set(tables "${prefix}/${CMAKE_INSTALL_DATADIR}/upperlim/tables")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/table_names.cmake")
set(complete TRUE)
foreach(n IN LISTS UPPERLIM_TABLE_FILES ITEMS deficit/CMaxfLow.txt deficit/CMaxflowNew.txt)
  if(NOT EXISTS "${tables}/${n}")
    set(complete FALSE)
  endif()
endforeach()
if(NOT complete)
  message(STATUS "install test: shipped tables missing, installing fixture tables")
  file(MAKE_DIRECTORY "${tables}")
  run("${FIXTURE_WRITER}" "${tables}")
endif()

# The consumer, configured only from the installed prefix.
run(${CMAKE_COMMAND} -S "${CONSUMER_SRC}" -B "${WORK_DIR}/consumer" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")

file(MAKE_DIRECTORY "${WORK_DIR}/elsewhere")
execute_process(COMMAND "${WORK_DIR}/consumer/upperlim_consumer"
                WORKING_DIRECTORY "${WORK_DIR}/elsewhere"
                RESULT_VARIABLE rc OUTPUT_VARIABLE consumer_out ERROR_VARIABLE consumer_err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install test: consumer failed (${rc})\n${consumer_out}\n${consumer_err}")
endif()
message(STATUS "consumer says:\n${consumer_out}")

# ln(1/(1 - 0.9)) = ln 10 = 2.302585092994045684..., to the digits a double holds.
if(NOT consumer_out MATCHES "n=0 limit=2\\.30258509299404[56][0-9]* iflag=0")
  message(FATAL_ERROR "install test: unexpected limit without events:\n${consumer_out}")
endif()
if(NOT consumer_out MATCHES "n=3 limit=([^ ]+) iflag=([0-9]+)")
  message(FATAL_ERROR "install test: the consumer did not compute with the installed tables:\n"
                      "${consumer_out}")
endif()
set(consumer_limit "${CMAKE_MATCH_1}")
set(consumer_iflag "${CMAKE_MATCH_2}")

# The installed tool, run from another folder with no --tables: it must find the installed
# tables from its own location and give the engine's result for the same events.
file(WRITE "${WORK_DIR}/elsewhere/events.txt" "0.9\n0.2\n0.5\n")
execute_process(COMMAND "${prefix}/${CMAKE_INSTALL_BINDIR}/upperlim" --json events.txt
                WORKING_DIRECTORY "${WORK_DIR}/elsewhere"
                RESULT_VARIABLE rc OUTPUT_VARIABLE tool_out ERROR_VARIABLE tool_err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install test: installed tool failed (${rc})\n${tool_out}\n${tool_err}")
endif()
# (Taken from the text itself: both programs write the shortest text of the same double.)
if(NOT tool_out MATCHES "\"limit\": ?([^,]+),")
  message(FATAL_ERROR "install test: no limit in the tool's output:\n${tool_out}")
endif()
set(tool_limit "${CMAKE_MATCH_1}")
string(JSON tool_iflag GET "${tool_out}" iflag)
if(NOT tool_limit STREQUAL consumer_limit OR NOT tool_iflag STREQUAL consumer_iflag)
  message(FATAL_ERROR "install test: tool (${tool_limit}, ${tool_iflag}) and consumer "
                      "(${consumer_limit}, ${consumer_iflag}) disagree")
endif()
message(STATUS "install test: consumer and installed tool agree: limit ${tool_limit}")
