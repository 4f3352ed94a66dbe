# SPDX-License-Identifier: MIT
# The record of an install, shared by the install (cmake --install) and the
# uninstall (uninstall.cmake); copied into the build tree, where the
# records sit beside it, one for each place installed to.
#
# A place is DESTDIR and the prefix together, made absolute. Its record,
# kestam_installed_<key>.txt, holds lines "root ROOT", "file PATH" (what an
# install put in place) and "dir PATH" (a directory one had to make).
# Each record is written to a new file that is then renamed over the old
# one: the build tree's owner, root (with sudo) and anyone else who may
# write the build tree each get a record of their own place, and none can
# be kept from writing it by the owner of an older file of that name.

set(kestam_records "${CMAKE_CURRENT_LIST_DIR}")

# The place that `prefix` names, with DESTDIR before it: absolute, no "."
# or "..", no slash at the end.
function(kestam_install_root prefix out)
  set(root "$ENV{DESTDIR}${prefix}")
  cmake_path(ABSOLUTE_PATH root NORMALIZE)
  string(REGEX REPLACE "(.)/+$" "\\1" root "${root}")
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# The record of the place `root`.
function(kestam_record_of root out)
  string(SHA256 key "${root}")
  string(SUBSTRING "${key}" 0 16 key)
  set(${out} "${kestam_records}/kestam_installed_${key}.txt" PARENT_SCOPE)
endfunction()

# Reads `record` into the lists `files` and `dirs` (empty when there is no
# record).
function(kestam_record_read record files dirs)
  set(file_list "")
  set(dir_list "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^file (.*)$")
        list(APPEND file_list "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^dir (.*)$")
        list(APPEND dir_list "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(${files} "${file_list}" PARENT_SCOPE)
  set(${dirs} "${dir_list}" PARENT_SCOPE)
endfunction()

# Writes the record of `root` anew, 0644 whatever the umask; `error` is
# empty, or says why it could not be written.
function(kestam_record_write record root files dirs error)
  set(text "root ${root}\n")
  foreach(path IN LISTS files)
    string(APPEND text "file ${path}\n")
  endforeach()
  foreach(path IN LISTS dirs)
    string(APPEND text "dir ${path}\n")
  endforeach()
  string(RANDOM LENGTH 12 suffix)
  set(new "${record}.new-${suffix}")
  set(why "")
  # file(WRITE) stops the script where it cannot write; a copy of a file
  # written elsewhere first reports it.
  execute_process(COMMAND ${CMAKE_COMMAND} -E touch "${new}" RESULT_VARIABLE status
                  ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    file(WRITE "${new}" "${text}")
    file(CHMOD "${new}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(RENAME "${new}" "${record}" RESULT why)
    if(why STREQUAL "0")
      set(why "")
    else()
      file(REMOVE "${new}")
    endif()
  elseif(why STREQUAL "")
    set(why "cannot create ${new}")
  endif()
  set(${error} "${why}" PARENT_SCOPE)
endfunction()
