# Run by CPack on the staged tree before it packs it (CPACK_PRE_BUILD_SCRIPTS):
# the manual pages compressed with gzip -9n (best compression, no name and
# no time inside) and the changelog added as changelog.Debian.gz, as Debian
# has them.
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${usr}/bin")
  message(FATAL_ERROR "debian_tree.cmake: no staged tree at ${usr}")
endif()
if(NOT CPACK_KESTAM_GZIP)
  message(FATAL_ERROR "debian_tree.cmake: the package needs gzip")
endif()
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
file(COPY_FILE "${CPACK_KESTAM_CHANGELOG}" "${doc}/changelog.Debian")
file(GLOB pages "${usr}/share/man/man*/*.[1-9]")
foreach(file IN LISTS pages ITEMS "${doc}/changelog.Debian")
  execute_process(COMMAND "${CPACK_KESTAM_GZIP}" -9n -f -- "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed (${status})")
  endif()
  file(CHMOD "${file}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
