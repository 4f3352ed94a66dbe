# Renders the manual page with groff and with man, where they are present;
# any warning fails.
find_program(GROFF groff)
find_program(MAN man)
if(NOT GROFF AND NOT MAN)
  message("SKIP: neither groff nor man is installed")
  return()
endif()

if(GROFF)
  execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
                  RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff (${status}):\n${warnings}")
  endif()
endif()

if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
                          ${MAN} --warnings=w -l ${PAGE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l (${status}):\n${warnings}")
  endif()
  foreach(section NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES)
    string(REGEX MATCH "\n${section}\n" found "${page}")
    if(NOT found)
      message(FATAL_ERROR "man -l shows no section ${section}:\n${page}")
    endif()
  endforeach()
endif()
