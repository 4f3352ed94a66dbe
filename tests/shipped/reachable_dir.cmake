# SPDX-License-Identifier: MIT
# reachable_dir(<name> <out>): a new directory /tmp/<name>-XXXXXX of mode
# 0755, which another user can reach as the build tree may not be; the
# script that makes it removes it.
function(reachable_dir name out)
  execute_process(COMMAND mktemp -d /tmp/${name}-XXXXXX OUTPUT_VARIABLE dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mktemp failed")
  endif()
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
