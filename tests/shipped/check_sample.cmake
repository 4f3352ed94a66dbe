# SPDX-License-Identifier: MIT
# Runs the sample host twice, as `run-sample` does, and checks the bulletin
# of the second run: its size for ROWS rows, its last line end, and that the
# source tree got nothing.
foreach(run 1 2)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DKESTAM=${KESTAM} -DEXAMPLES=${EXAMPLES} -DUSERS=${USERS}
            -DHOST=${HOST} -DBULLETIN=${BULLETIN} -DEMULATOR=${EMULATOR} -P ${RUN_SAMPLE}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sample run ${run} failed (${status}):\n${output}${errors}")
  endif()
  string(FIND "${output}" "Bulletin: ${HOST}/${BULLETIN}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "sample run ${run} did not name its bulletin:\n${output}")
  endif()
endforeach()

# Control line 29, title bar 99, header 143, each row 143, border 127 and
# footer 99 bytes with their CR LF.
math(EXPR expected "29 + 99 + 143 + 143 * ${ROWS} + 127 + 99")
file(SIZE "${HOST}/${BULLETIN}" size)
if(NOT size EQUAL expected)
  message(FATAL_ERROR "bulletin is ${size} bytes, not ${expected}")
endif()
math(EXPR offset "${expected} - 2")
file(READ "${HOST}/${BULLETIN}" tail OFFSET ${offset} HEX)
if(NOT tail STREQUAL "0d0a")
  message(FATAL_ERROR "bulletin does not end with CR LF: ${tail}")
endif()
foreach(made USERS.DAT ${BULLETIN})
  if(EXISTS "${EXAMPLES}/${made}")
    message(FATAL_ERROR "the sample run wrote ${made} into the source tree")
  endif()
endforeach()
message(STATUS "sample bulletin: ${size} bytes")
