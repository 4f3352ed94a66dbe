# SPDX-License-Identifier: MIT
# The uninstall: every `cmake --install` of this build adds to a record of
# its own, kestam_installed.txt in the build tree, the files it put in
# place and the directories it had to make; `cmake -P uninstall.cmake`
# (or the uninstall target) removes those files, then those directories
# that are empty, and the record. CMake's install_manifest.txt is no base
# for this: every install, CPack's staging one too, writes it anew.
# Include before the first install() rule; call kestam_install_record_end()
# after the last.

set(KESTAM_INSTALL_RECORD ${PROJECT_BINARY_DIR}/kestam_installed.txt)

# The directories the install rules write into, as those rules give them.
set(kestam_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DOCDIR}/examples)

# Runs first: the directories of the destination that are not there yet,
# walking up from each to the first that is. CPack's staging installs, in
# the build tree, are not recorded.
set(record "${KESTAM_INSTALL_RECORD}")
set(stage "${PROJECT_BINARY_DIR}/_CPack_Packages/")
string(CONFIGURE [=[
set(kestam_made "")
set(kestam_record ON)
string(FIND "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" "@stage@" kestam_at)
if(kestam_at EQUAL 0)
  set(kestam_record OFF)
endif()
foreach(kestam_dir @kestam_install_dirs@)
  if(NOT IS_ABSOLUTE "${kestam_dir}")
    set(kestam_dir "${CMAKE_INSTALL_PREFIX}/${kestam_dir}")
  endif()
  set(kestam_dir "$ENV{DESTDIR}${kestam_dir}")
  cmake_path(NORMAL_PATH kestam_dir)
  string(REGEX REPLACE "(.)/+$" "\\1" kestam_dir "${kestam_dir}")
  while(NOT EXISTS "${kestam_dir}" AND NOT IS_SYMLINK "${kestam_dir}")
    list(APPEND kestam_made "${kestam_dir}")
    cmake_path(GET kestam_dir PARENT_PATH kestam_dir)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES kestam_made)
]=] kestam_record_begin @ONLY)
install(CODE "${kestam_record_begin}")

# Runs last: adds this install's files and new directories to the record.
# A directory an earlier install made stays in it, so a second install to
# the same place forgets nothing.
function(kestam_install_record_end)
  set(record "${KESTAM_INSTALL_RECORD}")
  string(CONFIGURE [=[
if(kestam_record)
  set(kestam_files "")
  set(kestam_dirs "")
  if(EXISTS "@record@")
    file(STRINGS "@record@" kestam_lines)
    foreach(kestam_line IN LISTS kestam_lines)
      if(kestam_line MATCHES "^dir (.*)$")
        list(APPEND kestam_dirs "${CMAKE_MATCH_1}")
      elseif(kestam_line MATCHES "^file (.*)$")
        list(APPEND kestam_files "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  list(APPEND kestam_files ${CMAKE_INSTALL_MANIFEST_FILES})
  list(APPEND kestam_dirs ${kestam_made})
  list(REMOVE_DUPLICATES kestam_files)
  list(REMOVE_DUPLICATES kestam_dirs)
  set(kestam_text "")
  foreach(kestam_file IN LISTS kestam_files)
    string(APPEND kestam_text "file ${kestam_file}\n")
  endforeach()
  foreach(kestam_dir IN LISTS kestam_dirs)
    string(APPEND kestam_text "dir ${kestam_dir}\n")
  endforeach()
  file(WRITE "@record@" "${kestam_text}")
endif()
]=] code @ONLY)
  install(CODE "${code}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in
                 ${PROJECT_BINARY_DIR}/uninstall.cmake @ONLY)
  add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/uninstall.cmake
                    COMMENT "Removing what cmake --install put in place" VERBATIM)
endfunction()
