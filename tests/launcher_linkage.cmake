# Fails when the launcher executable loads more than its build allows, so that a new dependency
# (a shared C++ runtime, a maths function that brings the maths library back, an X11 client
# library, a call that needs the dynamic loader) shows up as a failure and not only as a slower
# start. A static build (STATIC=ON) must need no shared library and name no program interpreter:
# the kernel starts it without the dynamic loader. A dynamic one may need the C library and the
# dynamic loader (which the C library loads in any case), nothing else.
#   cmake -DREADELF=... -DLAUNCHER=... -DSTATIC=ON|OFF -P launcher_linkage.cmake
execute_process(COMMAND ${READELF} --wide --dynamic --program-headers ${LAUNCHER}
  OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LAUNCHER}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]*)\\]" entries "${headers}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" name "${entry}")
  list(APPEND needed ${name})
endforeach()
message(STATUS "Launcher needs: ${needed}")
if(STATIC)
  if(headers MATCHES "Requesting program interpreter: ([^]\n]*)")
    message(FATAL_ERROR "the static launcher names a program interpreter: ${CMAKE_MATCH_1}")
  endif()
  if(needed)
    message(FATAL_ERROR "the static launcher needs shared libraries: ${needed}")
  endif()
  # No C++ stream either: one anywhere in the launcher's code links libstdc++'s locale in, whose
  # set-up and relocated tables cost every start more than a run's own reading.
  execute_process(COMMAND ${READELF} --wide --syms ${LAUNCHER} OUTPUT_VARIABLE symbols)
  if(NOT symbols MATCHES "Symbol table '\\.symtab'")
    message(STATUS "Launcher is stripped: its C++ runtime is not looked at")
  elseif(symbols MATCHES "_ZNSt6locale18_S_initialize_onceEv")
    message(FATAL_ERROR "the static launcher links the C++ streams' locale (a stream in its code)")
  endif()
else()
  list(FILTER needed EXCLUDE REGEX "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
  if(needed)
    message(FATAL_ERROR "the launcher needs more than the C library and the dynamic loader: ${needed}")
  endif()
endif()
