# Installs the build into a fresh prefix and checks what a desktop finds there.
# Called with -DBUILD_DIR, -DPREFIX, -DPROGRAMS, -DFILES, -DDESKTOP_FILE,
# -DMAN_PAGE, and optionally -DVALIDATE (desktop-file-validate) and -DGROFF.

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

foreach(f IN LISTS PROGRAMS FILES)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(SEND_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(p IN LISTS PROGRAMS)
  execute_process(COMMAND test -x "${PREFIX}/${p}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "not executable: ${p}")
  endif()
endforeach()

# The entry must start a program and show an icon that were both installed.
set(entry "${PREFIX}/${DESKTOP_FILE}")
file(STRINGS "${entry}" exec REGEX "^Exec=")
file(STRINGS "${entry}" icon REGEX "^Icon=")
string(REGEX REPLACE "^Exec=([^ ]*).*" "\\1" exec "${exec}")
string(REGEX REPLACE "^Icon=" "" icon "${icon}")
if(NOT EXISTS "${PREFIX}/bin/${exec}")
  message(SEND_ERROR "${DESKTOP_FILE} starts '${exec}', which is not in bin/")
endif()
if(NOT EXISTS "${PREFIX}/share/icons/hicolor/scalable/apps/${icon}.svg")
  message(SEND_ERROR "${DESKTOP_FILE} shows icon '${icon}', which is not installed")
endif()
if(VALIDATE)
  execute_process(COMMAND "${VALIDATE}" "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(SEND_ERROR "desktop-file-validate ${DESKTOP_FILE}:\n${out}")
  endif()
endif()

# The manual page renders without a single warning.
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PREFIX}/${MAN_PAGE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(SEND_ERROR "groff ${MAN_PAGE}:\n${out}")
  endif()
endif()

file(REMOVE_RECURSE "${PREFIX}")
