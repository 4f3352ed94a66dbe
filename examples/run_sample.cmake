# SPDX-License-Identifier: MIT
# Runs kestam on a fresh copy of the sample host and prints where the
# bulletin went. cmake -DKESTAM=<binary> -DEXAMPLES=<this dir>
#   -DUSERS=<USERS.DAT to copy> -DHOST=<copy to make> -DBULLETIN=<file name>
#   [-DEMULATOR=<a cross build's emulator, "|" between its words>]
#   -P run_sample.cmake
foreach(var KESTAM EXAMPLES USERS HOST BULLETIN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_sample.cmake: ${var} not given")
  endif()
endforeach()

# A fresh copy each time, so that a second run starts as the first did.
file(REMOVE_RECURSE "${HOST}")
file(MAKE_DIRECTORY "${HOST}")
file(COPY "${EXAMPLES}/KESTAM.CFG" "${EXAMPLES}/EXTPROT.MNU" "${USERS}"
     DESTINATION "${HOST}")

# Without a controlling terminal the program has no screen to clear, so the
# build's own output stays readable; stdin from /dev/null means it never
# waits for a key.
string(REPLACE "|" ";" emulator "${EMULATOR}")
find_program(SETSID setsid)
set(command ${emulator} "${KESTAM}")
if(SETSID)
  set(command "${SETSID}" --wait ${command})
endif()
execute_process(COMMAND ${command}
                WORKING_DIRECTORY "${HOST}"
                INPUT_FILE /dev/null
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestam failed (exit status ${status}) in ${HOST}")
endif()
if(NOT EXISTS "${HOST}/${BULLETIN}")
  message(FATAL_ERROR "kestam wrote no ${HOST}/${BULLETIN}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "Bulletin: ${HOST}/${BULLETIN}")
