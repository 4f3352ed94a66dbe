# SPDX-License-Identifier: MIT
# reachable_dir(<name> <out>): a new directory of mode 0755 in the
# temporary directory (TMPDIR, else /tmp), which another user can reach
# as the build tree may not be. It is named kestam-<TREE>-<name>-XXXXXX,
# as the tests name theirs, so that what a check cut short leaves is
# removed after the CTest run; the script that makes it removes it.
function(reachable_dir name out)
  set(tmp "$ENV{TMPDIR}")
  if(tmp STREQUAL "")
    set(tmp /tmp)
  endif()
  execute_process(COMMAND mktemp -d "${tmp}/kestam-${TREE}-${name}-XXXXXX" OUTPUT_VARIABLE dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mktemp failed in ${tmp}")
  endif()
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
