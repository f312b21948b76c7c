# The README's first command as a newcomer types it: scripts/run, which builds
# and then starts the program, here asked only for its version. It builds the
# tree the tests run from (already up to date, so nothing is compiled) with
# that tree's build type, so the run changes nothing.
# Called with -DSOURCE_DIR, -DBUILD_DIR, -DBUILD_TYPE and -DVERSION.

execute_process(COMMAND env BUILD_DIR=${BUILD_DIR} BUILD_TYPE=${BUILD_TYPE} bash ${SOURCE_DIR}/scripts/run --version
                WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/run --version failed (${rc}):\n${out}\n${err}")
endif()
# The build's own lines come first; the program's line is the last.
string(REGEX MATCH "[^\n]*\n$" last "${out}")
if(NOT last STREQUAL "skyloom ${VERSION}\n")
  message(FATAL_ERROR "scripts/run --version printed:\n${out}\n${err}")
endif()
