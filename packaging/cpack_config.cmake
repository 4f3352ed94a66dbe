# Read by CPack as it starts (CPACK_PROJECT_CONFIG_FILE): the package's
# entries carry the build time this process finds in SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KESTAM_SOURCE_DATE_EPOCH})
endif()
