# After linking: none of the libraries meant to load at first use may be recorded as needed
# by the program (see lazy_libs.cmake). Arguments: READELF, PROGRAM, LIBS (a list of
# name:soname, the name of the list in cmake/lazy/).
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lazy_check: cannot read the dynamic section of ${PROGRAM}")
endif()
foreach(entry ${LIBS})
  string(REGEX REPLACE ":.*" "" name "${entry}")
  string(REGEX REPLACE "^[^:]*:" "" soname "${entry}")
  string(FIND "${dynamic}" "Shared library: [${soname}]" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR
      "${PROGRAM} calls a function of ${soname} that has no stub: add it to "
      "cmake/lazy/${name}.txt (the names: nm -D --undefined-only on the program, matched "
      "against nm -D --defined-only ${soname}).")
  endif()
endforeach()
