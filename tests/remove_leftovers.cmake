# SPDX-License-Identifier: MIT
# Removes from the temporary directory (TMPDIR, else /tmp) what tests of
# one build tree left there, as a test cut short does: everything named
# kestam-<TREE>-*. Run by CTest after the last test.
#   cmake -DTREE=<build tree's name> -P remove_leftovers.cmake
if(NOT TREE)
  message(FATAL_ERROR "remove_leftovers.cmake: TREE not given")
endif()
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
file(GLOB left LIST_DIRECTORIES true "${tmp}/kestam-${TREE}-*")
foreach(path IN LISTS left)
  message("removing ${path}, left by a test cut short")
  file(REMOVE_RECURSE "${path}")
endforeach()
