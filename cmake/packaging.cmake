# What an install puts beside the programs and their pages, and the Debian
# package that CPack makes of the same install (the package preset).
install(FILES examples/systemd/kestam.service examples/systemd/kestam.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestam)
set(CPACK_PACKAGE_VENDOR "the kestam maintainers")
set(CPACK_PACKAGE_CONTACT "the kestam maintainers")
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
