# SPDX-License-Identifier: MIT
# Renders each manual page of PAGES ("|" between them) with groff and with
# man, where they are present; any warning fails. Each page must be
# configured: its title line (.TH) carries "kestam VERSION".
string(REPLACE "|" ";" PAGES "${PAGES}")
if(PAGES STREQUAL "" OR NOT DEFINED VERSION)
  message(FATAL_ERROR "check_man.cmake: give PAGES and VERSION")
endif()

foreach(page IN LISTS PAGES)
  file(STRINGS "${page}" title REGEX "^\\.TH " LIMIT_COUNT 1)
  string(FIND "${title}" " \"kestam ${VERSION}\" " at)
  if(NOT title MATCHES "^\\.TH " OR at EQUAL -1)
    message(FATAL_ERROR "${page}: the title line does not carry kestam ${VERSION}:\n${title}")
  endif()
endforeach()

# The sections each page must show beyond those that all show.
set(sections_kestam.1 FILES)
set(sections_kestam-mkusers.1 OPTIONS)

find_program(GROFF groff)
find_program(MAN man)
if(NOT GROFF AND NOT MAN)
  message("SKIP: neither groff nor man is installed")
  return()
endif()

foreach(page IN LISTS PAGES)
  if(GROFF)
    execute_process(COMMAND ${GROFF} -man -ww -z ${page}
                    RESULT_VARIABLE status ERROR_VARIABLE warnings)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "groff on ${page} (${status}):\n${warnings}")
    endif()
  endif()

  if(MAN)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
                            ${MAN} --warnings=w -l ${page}
                    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "man -l on ${page} (${status}):\n${warnings}")
    endif()
    get_filename_component(name "${page}" NAME)
    foreach(section NAME SYNOPSIS DESCRIPTION ${sections_${name}} "EXIT STATUS" EXAMPLES "SEE ALSO")
      string(REGEX MATCH "\n${section}\n" found "${text}")
      if(NOT found)
        message(FATAL_ERROR "man -l shows no section ${section} in ${page}:\n${text}")
      endif()
    endforeach()
  endif()
endforeach()
