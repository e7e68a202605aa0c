# Fails unless the launcher executable needs no shared library but the C library and the dynamic
# loader (which the C library loads in any case), so that a new
# dependency (a shared C++ runtime, a maths function that brings the maths library back, an X11
# client library) shows up as a failure and not only as a slower start.
#   cmake -DREADELF=... -DLAUNCHER=... -P launcher_linkage.cmake
execute_process(COMMAND ${READELF} --dynamic ${LAUNCHER}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LAUNCHER}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]*)\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" name "${entry}")
  list(APPEND needed ${name})
endforeach()
message(STATUS "Launcher needs: ${needed}")
list(FILTER needed EXCLUDE REGEX "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
if(needed)
  message(FATAL_ERROR "the launcher needs more than the C library and the dynamic loader: ${needed}")
endif()
