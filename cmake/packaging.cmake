# SPDX-License-Identifier: MIT
# What an install puts beside the programs and their pages, and the Debian
# package that CPack makes of the same install (the package preset).
install(FILES examples/systemd/kestam.service examples/systemd/kestam.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The time the build stamps on what it makes (the package's entries, its
# changelog): SOURCE_DATE_EPOCH where given, else the commit's time, else
# a fixed one (the month of the manual pages' date), so that the same
# source gives the same package.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KESTAM_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(KESTAM_SOURCE_DATE_EPOCH 1796083200)
  find_package(Git QUIET)
  if(Git_FOUND)
    # Only this source's own checkout: not one that merely holds it.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    RESULT_VARIABLE status OUTPUT_VARIABLE commit_time
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
    if(top)
      file(REAL_PATH "${top}" top)
    endif()
    if(top STREQUAL source AND status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(KESTAM_SOURCE_DATE_EPOCH ${commit_time})
    endif()
  endif()
endif()

# Debian's changelog, from the version and that time.
set(KESTAM_DEB_RELEASE 1)
set(KESTAM_DEB_MAINTAINER "kestam maintainers <kestam@kestam.localhost>")
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${KESTAM_SOURCE_DATE_EPOCH})
string(TIMESTAMP KESTAM_DEB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
configure_file(packaging/changelog.Debian.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestam)
set(CPACK_PACKAGE_VENDOR "kestam maintainers")
set(CPACK_PACKAGE_CONTACT "${KESTAM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTAM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTAM_DEB_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "chart the users' default file-transfer protocols as a host bulletin")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kestam reads a bulletin-board host's user file, counts how many users chose\n\
each file-transfer protocol as their default, and writes a colour bar-chart\n\
bulletin for the host to show. kestam-mkusers makes trial user files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# kestam_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The same modes whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# In the staged tree, before it is packed: the pages compressed and the
# changelog added, as Debian has them, and the build time of every entry
# taken from KESTAM_SOURCE_DATE_EPOCH.
find_program(KESTAM_GZIP gzip)
set(CPACK_KESTAM_GZIP "${KESTAM_GZIP}")
set(CPACK_KESTAM_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
set(CPACK_KESTAM_SOURCE_DATE_EPOCH ${KESTAM_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian_tree.cmake)
if(DEFINED KESTAM_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KESTAM_DEB_ARCHITECTURE})
endif()
# Statically linked programs need no library of the system; a build
# without a static C library needs its libc.
if(KESTAM_FULLY_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
