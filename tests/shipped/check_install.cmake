# SPDX-License-Identifier: MIT
# Installs the build into an empty prefix, under umask 0077, and checks
# that exactly the program, the user-file tool, their manual pages, the
# copyright file and the systemd examples land where they belong, with the
# modes an install gives whatever the umask, the pages as configured in
# the build tree (MAN_DIR); then that the uninstall takes it all away. The
# programs run through EMULATOR ("|" between its words) in a cross build.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND sh -c "umask 0077 && exec \"$0\" --install \"$1\" --prefix \"$2\""
                        ${CMAKE_COMMAND} ${BUILD} ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}${errors}")
endif()

# 0755 for the directories and the programs, 0644 for the rest.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${PREFIX}/*")
set(wrong "")
foreach(entry IN LISTS entries ITEMS "${PREFIX}")
  execute_process(COMMAND stat -c %a "${entry}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(expected 644)
  if(IS_DIRECTORY "${entry}" OR entry MATCHES "/bin/[^/]+$")
    set(expected 755)
  endif()
  if(NOT mode STREQUAL expected)
    string(APPEND wrong "  ${mode} (not ${expected}) ${entry}\n")
  endif()
endforeach()
if(NOT wrong STREQUAL "")
  message(FATAL_ERROR "installed under umask 0077:\n${wrong}")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/kestam bin/kestam-mkusers share/doc/kestam/copyright
    share/doc/kestam/examples/kestam.service share/doc/kestam/examples/kestam.timer
    share/man/man1/kestam-mkusers.1 share/man/man1/kestam.1)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()

foreach(page kestam.1 kestam-mkusers.1)
  file(SHA256 "${MAN_DIR}/${page}" configured)
  file(SHA256 "${PREFIX}/share/man/man1/${page}" copy)
  if(NOT configured STREQUAL copy)
    message(FATAL_ERROR "the installed ${page} differs from ${MAN_DIR}/${page}")
  endif()
endforeach()

# The installed program runs: in an empty directory it reports the missing
# settings file and fails.
set(empty "${PREFIX}/../empty-host")
file(REMOVE_RECURSE "${empty}")
file(MAKE_DIRECTORY "${empty}")
# Detached from any terminal, so that it clears no screen.
find_program(SETSID setsid)
set(detach)
if(SETSID)
  set(detach ${SETSID} --wait)
endif()
execute_process(COMMAND ${detach} ${emulator} ${PREFIX}/bin/kestam WORKING_DIRECTORY ${empty}
                INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE output)
string(FIND "${output}" "File not found in module KESTAM10" at)
if(NOT status EQUAL 1 OR at EQUAL -1)
  message(FATAL_ERROR "installed kestam (${status}):\n${output}")
endif()
execute_process(COMMAND ${emulator} ${PREFIX}/bin/kestam-mkusers --help
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installed kestam-mkusers --help failed (${status})")
endif()
execute_process(COMMAND ${emulator} ${PREFIX}/bin/kestam-mkusers --version
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT output STREQUAL "kestam-mkusers ${VERSION}\n")
  message(FATAL_ERROR "installed kestam-mkusers --version (${status}): '${output}'")
endif()

# The uninstall of that prefix removes all of it.
execute_process(COMMAND ${CMAKE_COMMAND} -DPREFIX=${PREFIX} -P ${BUILD}/uninstall.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR EXISTS "${PREFIX}")
  message(FATAL_ERROR "the uninstall of ${PREFIX} (${status}):\n${output}${errors}")
endif()
