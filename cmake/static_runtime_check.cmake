# After linking a program that carries the C++ runtime itself: neither the program nor a library
# it loads at first use (lazy_libs.cmake) may need the shared libstdc++, which would put a
# second copy of the runtime into the process. Arguments: PROGRAM, LIBS (paths of the
# libraries loaded at first use).
foreach(file ${PROGRAM} ${LIBS})
  execute_process(COMMAND ldd ${file} OUTPUT_VARIABLE needed RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "static_runtime_check: ldd cannot read ${file}")
  endif()
  if(needed MATCHES "libstdc\\+\\+\\.so")
    message(FATAL_ERROR
      "${file} needs the shared libstdc++, but ${PROGRAM} links the C++ runtime statically: "
      "two copies of the runtime would meet in one process. Build that code into the program "
      "or replace the library.")
  endif()
endforeach()
