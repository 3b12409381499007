# Run by the test Layers.LibrarySeesNoHostInternal: compiles two probes with the include paths
# that the library's sources are compiled with.  A library header must be found; a host internal
# must not be (it would let a library file reach below the host's public header).
#   cmake -DCXX=... -DINCLUDES="dir|dir..." -DWORK=dir -P CheckLayers.cmake
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(dir ${dirs})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(probe name header out_rc out_err)
  file(WRITE ${WORK}/${name}.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${WORK}/${name}.cpp
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_err} "${err}" PARENT_SCOPE)
endfunction()

probe(own core/shared_data.h rc err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a library header does not compile with the library's include paths:\n${err}")
endif()
foreach(internal host/service_entry.h host/process.h host/control.h)
  probe(host ${internal} rc err)
  if(rc EQUAL 0 OR NOT err MATCHES "No such file")
    message(FATAL_ERROR "the library's include paths reach the host internal ${internal}:\n${err}")
  endif()
endforeach()
message(STATUS "the library sees include/ and its own folders only")
