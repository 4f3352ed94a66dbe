# SPDX-License-Identifier: MIT
# The uninstall: every `cmake --install` of this build adds to the record
# of the place it installs to (DESTDIR and prefix; see
# install_record.cmake) the files it put in place and the directories it
# had to make; `cmake [-DPREFIX=...] -P uninstall.cmake` (or the uninstall
# target) removes those of one place. CMake's install_manifest.txt is no
# base for this: every install writes it anew.
# Include before the first install() rule; call kestam_install_record_end()
# after the last.

configure_file(${CMAKE_CURRENT_LIST_DIR}/install_record.cmake
               ${PROJECT_BINARY_DIR}/install_record.cmake COPYONLY)

# The directories the install rules write into, as those rules give them.
set(kestam_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DOCDIR}/examples)

# Runs first: the directories of the destination that are not there yet,
# walking up from each to the first that is.
string(CONFIGURE [=[
include("@PROJECT_BINARY_DIR@/install_record.cmake")
set(kestam_made "")
foreach(kestam_dir @kestam_install_dirs@)
  if(NOT IS_ABSOLUTE "${kestam_dir}")
    set(kestam_dir "${CMAKE_INSTALL_PREFIX}/${kestam_dir}")
  endif()
  kestam_install_root("${kestam_dir}" kestam_dir)
  while(NOT EXISTS "${kestam_dir}" AND NOT IS_SYMLINK "${kestam_dir}")
    list(APPEND kestam_made "${kestam_dir}")
    cmake_path(GET kestam_dir PARENT_PATH kestam_dir)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES kestam_made)
]=] kestam_record_begin @ONLY)
install(CODE "${kestam_record_begin}")

# Runs last: gives the directories this install made 0755 (install()
# makes them as the umask allows: 0700 under umask 0077), and adds its
# files and those directories to the record of its place. What an earlier
# install there put in place stays in it, so a second install to the same
# place forgets nothing.
function(kestam_install_record_end)
  string(CONFIGURE [=[
foreach(kestam_dir IN LISTS kestam_made)
  if(IS_DIRECTORY "${kestam_dir}" AND NOT IS_SYMLINK "${kestam_dir}")
    file(CHMOD "${kestam_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
kestam_install_root("${CMAKE_INSTALL_PREFIX}" kestam_root)
kestam_record_of("${kestam_root}" kestam_record)
kestam_record_read("${kestam_record}" kestam_files kestam_dirs)
list(APPEND kestam_files ${CMAKE_INSTALL_MANIFEST_FILES})
list(APPEND kestam_dirs ${kestam_made})
list(REMOVE_DUPLICATES kestam_files)
list(REMOVE_DUPLICATES kestam_dirs)
kestam_record_write("${kestam_record}" "${kestam_root}" "${kestam_files}" "${kestam_dirs}"
                    kestam_error)
if(NOT kestam_error STREQUAL "")
  message(FATAL_ERROR "The install is in place, but its record ${kestam_record} could not be "
          "written (${kestam_error}), so the uninstall cannot remove it")
endif()
message(STATUS "Recorded for the uninstall: ${kestam_record}")
# CMake writes its manifest next, over the last one, which may be another
# user's (root's, after a sudo install) that this one may not write; it is
# never read, so it goes.
if(CMAKE_INSTALL_COMPONENT)
  file(REMOVE "@PROJECT_BINARY_DIR@/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  file(REMOVE "@PROJECT_BINARY_DIR@/install_manifest.txt")
endif()
]=] code @ONLY)
  install(CODE "${code}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in
                 ${PROJECT_BINARY_DIR}/uninstall.cmake @ONLY)
  add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/uninstall.cmake
                    COMMENT "Removing what cmake --install put in ${CMAKE_INSTALL_PREFIX}" VERBATIM)
endfunction()
