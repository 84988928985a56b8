# Writes OUTPUT from TEMPLATE with the platform PLATFORM and the version:
# seven hex digits of the git revision of SOURCE_DIR, the UTC date, the UTC time.
set(revision 0000000)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE head RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
  string(SUBSTRING ${head} 0 7 revision)
endif()
string(TIMESTAMP now "%Y%m%d.%H%M%S" UTC)
set(BUILD_PLATFORM ${PLATFORM})
set(BUILD_VERSION ${revision}.${now})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
