# SPDX-License-Identifier: MIT
# The install's record and the uninstall, on a build tree of their own:
# a copy of this source configured afresh in a scratch directory, with
# the built programs (KESTAM, MKUSERS) copied where the build would put
# them.
#   cmake -DSOURCE=<source tree> -DKESTAM=<program> -DMKUSERS=<program>
#         -DGENERATOR=<generator> -DCASE=<case> -P check_uninstall.cmake
# CASE:
#   another_user_uninstalls: root installs from an ordinary user's build
#     tree; that user's uninstall removes nothing, says so for each file,
#     fails and keeps the record; root's then removes it all.
#   another_user_installs: root installs from an ordinary user's build
#     tree, then the user into a prefix of their own; the user's install
#     succeeds with a record of its own, and root's record is untouched.
#   package_files: an install over the files of a Debian package (in a
#     root tree of its own, as `dpkg --root` makes it) is uninstalled; the
#     package's files stay, each named, and the uninstall fails.
foreach(var SOURCE KESTAM MKUSERS GENERATOR CASE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_uninstall.cmake: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(NOT CASE STREQUAL "package_files" AND NOT (uid EQUAL 0 AND SETPRIV))
  message("SKIP: needs root and setpriv, to install as one user and uninstall as another")
  return()
endif()
if(CASE STREQUAL "package_files")
  find_program(DPKG dpkg)
  find_program(DPKG_DEB dpkg-deb)
  if(NOT DPKG OR NOT DPKG_DEB)
    message("SKIP: dpkg is not installed")
    return()
  endif()
endif()

# Where another user can reach it.
include(${CMAKE_CURRENT_LIST_DIR}/reachable_dir.cmake)
reachable_dir(uninstall top)

# Stops the test, and removes the scratch directory first.
function(fail)
  string(JOIN "" text ${ARGN})
  file(REMOVE_RECURSE "${top}")
  message(FATAL_ERROR "${text}")
endfunction()

# run(<out prefix> <as: "" or a uid> <command>...): <out>_status and
# <out>_output (standard output and error).
function(run out as)
  set(prefix "")
  if(NOT as STREQUAL "")
    set(prefix ${SETPRIV} --reuid=${as} --regid=${as} --clear-groups -- env HOME=${top})
  endif()
  execute_process(COMMAND ${prefix} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output WORKING_DIRECTORY "${top}")
  set(${out}_status "${status}" PARENT_SCOPE)
  set(${out}_output "${output}" PARENT_SCOPE)
endfunction()

# The sources too, readable by all, since the install reads some of them
# and another user may not reach the tree that holds SOURCE.
set(source "${top}/source")
file(COPY "${SOURCE}/" DESTINATION "${source}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE
     REGEX "/(\\.git|build[^/]*|obj-[^/]*|out)$" EXCLUDE)
set(build "${top}/build")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${source}" -B "${build}" -G "${GENERATOR}"
                        -DKESTAM_TESTS=OFF -DKESTAM_BENCH=OFF
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("configuring ${source} in ${build} failed (${status}):\n${output}")
endif()
file(COPY "${KESTAM}" "${MKUSERS}" DESTINATION "${build}")

set(installed bin/kestam bin/kestam-mkusers share/man/man1/kestam.1
    share/man/man1/kestam-mkusers.1 share/doc/kestam/copyright
    share/doc/kestam/examples/kestam.service share/doc/kestam/examples/kestam.timer)

# The records in the build tree, and what they hold.
function(records out)
  file(GLOB found "${build}/kestam_installed_*.txt")
  set(text "")
  foreach(record IN LISTS found)
    file(READ "${record}" content)
    string(APPEND text "${record}:\n${content}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# uninstall_all(<as> <prefix>): the uninstall of <prefix>, run as <as>,
# removes all of it.
function(uninstall_all as prefix)
  run(uninstall "${as}" ${CMAKE_COMMAND} "-DPREFIX=${prefix}" -P "${build}/uninstall.cmake")
  if(NOT uninstall_status EQUAL 0 OR EXISTS "${prefix}")
    fail("the uninstall as '${as}' (${uninstall_status}) left ${prefix}:\n${uninstall_output}")
  endif()
endfunction()

function(expect_installed prefix)
  foreach(file IN LISTS installed)
    if(NOT EXISTS "${prefix}/${file}")
      fail("${prefix}/${file} is not there")
    endif()
  endforeach()
endfunction()

if(CASE STREQUAL "another_user_uninstalls" OR CASE STREQUAL "another_user_installs")
  set(user 61240)
  execute_process(COMMAND chown -R ${user}:${user} "${build}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("chown of ${build} failed")
  endif()
  # Root's install, as `sudo cmake --install` makes it.
  set(system "${top}/usr/local")
  run(root_install "" ${CMAKE_COMMAND} --install "${build}" --prefix "${system}")
  if(NOT root_install_status EQUAL 0)
    fail("root's install failed (${root_install_status}):\n${root_install_output}")
  endif()
  records(roots_record)
endif()

if(CASE STREQUAL "another_user_uninstalls")
  run(uninstall ${user} ${CMAKE_COMMAND} "-DPREFIX=${system}" -P "${build}/uninstall.cmake")
  if(uninstall_status EQUAL 0)
    fail("the user's uninstall of root's install succeeded:\n${uninstall_output}")
  endif()
  if(uninstall_output MATCHES "Removed: ")
    fail("the user's uninstall says it removed something:\n${uninstall_output}")
  endif()
  foreach(file IN LISTS installed)
    string(FIND "${uninstall_output}" "Not removed: ${system}/${file}: Permission denied\n" at)
    if(at EQUAL -1)
      fail("the user's uninstall does not say why ${file} stays:\n${uninstall_output}")
    endif()
  endforeach()
  expect_installed("${system}")
  records(after)
  if(NOT after STREQUAL roots_record)
    fail("the user's uninstall changed the record:\nbefore\n${roots_record}\nafter\n${after}")
  endif()
  # The record still serves root's own uninstall.
  uninstall_all("" "${system}")
elseif(CASE STREQUAL "another_user_installs")
  set(home "${top}/home")
  file(MAKE_DIRECTORY "${home}")
  execute_process(COMMAND chown ${user}:${user} "${home}")
  run(user_install ${user} ${CMAKE_COMMAND} --install "${build}" --prefix "${home}/.local")
  if(NOT user_install_status EQUAL 0)
    fail("the user's install after root's failed (${user_install_status}):\n${user_install_output}")
  endif()
  expect_installed("${home}/.local")
  records(both)
  string(FIND "${both}" "${roots_record}" at)
  string(FIND "${both}" "root ${home}/.local\n" at_user)
  if(at EQUAL -1 OR at_user EQUAL -1)
    fail("root's record changed, or the user's install has none:\nbefore\n${roots_record}\n"
         "after\n${both}")
  endif()
  uninstall_all(${user} "${home}/.local")
  expect_installed("${system}")
  uninstall_all("" "${system}")
elseif(CASE STREQUAL "package_files")
  # A root tree with a dpkg database, and in it a package of the same
  # name that owns the programs, the copyright file and the examples.
  set(root "${top}/root")
  foreach(dir info updates triggers)
    file(MAKE_DIRECTORY "${root}/var/lib/dpkg/${dir}")
  endforeach()
  file(TOUCH "${root}/var/lib/dpkg/status")
  set(stage "${top}/stage")
  set(owned usr/bin/kestam usr/bin/kestam-mkusers usr/share/doc/kestam/copyright
      usr/share/doc/kestam/examples/kestam.service usr/share/doc/kestam/examples/kestam.timer)
  foreach(file IN LISTS owned)
    file(WRITE "${stage}/${file}" "the package's ${file}\n")
  endforeach()
  file(WRITE "${stage}/DEBIAN/control" "Package: kestam\nVersion: 0.1\nArchitecture: all\n"
       "Maintainer: kestam tests <tests@kestam.localhost>\nDescription: the package's files\n")
  run(deb "" ${DPKG_DEB} --root-owner-group --build "${stage}" "${top}/kestam.deb")
  set(not_root "")
  if(NOT uid EQUAL 0)
    set(not_root --force-not-root)
  endif()
  # dpkg wants ldconfig and start-stop-daemon on the PATH, which for an
  # ordinary user lacks the sbin directories.
  run(dpkg "" env HOME=${top} "PATH=$ENV{PATH}:/usr/sbin:/sbin" ${DPKG} --root=${root} ${not_root}
      --force-script-chrootless --log=/dev/null --install "${top}/kestam.deb")
  if(NOT deb_status EQUAL 0 OR NOT dpkg_status EQUAL 0)
    fail("the package could not be made or installed:\n${deb_output}${dpkg_output}")
  endif()

  run(install "" ${CMAKE_COMMAND} --install "${build}" --prefix "${root}/usr")
  if(NOT install_status EQUAL 0)
    fail("the install over the package failed (${install_status}):\n${install_output}")
  endif()
  run(uninstall "" ${CMAKE_COMMAND} "-DPREFIX=${root}/usr" -P "${build}/uninstall.cmake")
  if(uninstall_status EQUAL 0)
    fail("the uninstall says it did all, though the package owns files:\n${uninstall_output}")
  endif()
  foreach(file IN LISTS owned)
    string(FIND "${uninstall_output}"
           "Kept: ${root}/${file}: the Debian package kestam owns it (dpkg -S)\n" at)
    if(at EQUAL -1 OR NOT EXISTS "${root}/${file}")
      fail("the uninstall did not keep the package's /${file}, and say so:\n${uninstall_output}")
    endif()
  endforeach()
  foreach(page kestam.1 kestam-mkusers.1)
    if(EXISTS "${root}/usr/share/man/man1/${page}")
      fail("the uninstall left the page ${page}, which no package owns:\n${uninstall_output}")
    endif()
  endforeach()
  # dpkg -V lists what differs and exits 0 all the same: the install's
  # copies differ, but nothing is missing.
  run(verify "" ${DPKG} --root=${root} --verify kestam)
  if(verify_output MATCHES "missing")
    fail("the uninstall removed a file of the package:\n${verify_output}")
  endif()
else()
  fail("check_uninstall.cmake: no case ${CASE}")
endif()

records(left)
file(REMOVE_RECURSE "${top}")
if(NOT left STREQUAL "")
  message(FATAL_ERROR "a record is left after the last uninstall:\n${left}")
endif()
