# Shared libraries that the tidewing program loads at the first call into them instead of at
# start: most runs use none of them (one UDP record, one MQTT message), and loading and binding
# them, libcrypto above all, was the largest part of a short run's time.
#
# Each cmake/lazy/<name>.txt lists the functions the program calls in lib<name> (one a line,
# `#` starts a comment). For each list the build makes a stub per function: the stub jumps
# through a table slot; while the slot is empty it loads the library by the soname the linker
# would have recorded (read from the library found at configure time, never from input),
# fills the whole table with dlsym and makes the table read-only. A library that cannot be
# loaded ends the program with exit code 127, as the dynamic loader does at start.
#
# The program links with --as-needed, so a library whose every used function has a stub is not
# recorded as needed. A call to a function missing from its list would record the library
# again; the check after linking refuses that build and names the list to extend.
#
# The stubs are x86-64 assembly; other processors link the libraries as before.

set(TIDEWING_LAZY_LIBS crypto ssl sodium argon2 yaml expat z)

function(tidewing_lazy_link target)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/lazy)
  set(asm "")
  set(sonames "")
  set(paths "")
  foreach(name ${TIDEWING_LAZY_LIBS})
    set(list_file ${PROJECT_SOURCE_DIR}/cmake/lazy/${name}.txt)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    find_library(TIDEWING_LAZY_LIB_${name} NAMES ${name} REQUIRED)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${TIDEWING_LAZY_LIB_${name}}
                    OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^ \r\n]+)")
      message(FATAL_ERROR "lazy_libs: no soname in ${TIDEWING_LAZY_LIB_${name}}")
    endif()
    set(soname ${CMAKE_MATCH_1})
    list(APPEND sonames ${name}:${soname})
    list(APPEND paths ${TIDEWING_LAZY_LIB_${name}})
    file(STRINGS ${list_file} lines)
    set(symbols "")
    foreach(line ${lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line)
        list(APPEND symbols ${line})
      endif()
    endforeach()
    list(LENGTH symbols count)
    string(MAKE_C_IDENTIFIER ${name} id)
    set(table tidewing_lazy_${id}_table)
    string(APPEND asm
      "\n# lib${name}: ${soname}, ${count} functions\n"
      "  .section .bss.tidewing_lazy_${id},\"aw\",@nobits\n"
      "  .balign 4096\n"
      "${table}:\n"
      "  .zero ${count} * 8\n"
      "  .balign 4096\n"
      "  .section .rodata.tidewing_lazy_${id},\"a\",@progbits\n"
      "tidewing_lazy_${id}_soname:\n"
      "  .asciz \"${soname}\"\n"
      "tidewing_lazy_${id}_names:\n")
    foreach(symbol ${symbols})
      string(APPEND asm "  .asciz \"${symbol}\"\n")
    endforeach()
    # The slow path keeps every argument register (and %al, the vector count of a variadic
    # call) across the loader call, then jumps to the slot whose index is in %r11.
    string(APPEND asm
      "  .text\n"
      "  .p2align 4\n"
      "tidewing_lazy_${id}_slow:\n"
      "  .cfi_startproc\n"
      "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n"
      "  pushq %r8\n  pushq %r9\n  pushq %rax\n  pushq %r11\n"
      "  subq $136, %rsp\n"
      "  .cfi_adjust_cfa_offset 200\n")
    # (8 pushes and 136 bytes for %xmm0-7 leave %rsp 16-byte aligned at the call.)
    foreach(i RANGE 7)
      math(EXPR off "${i} * 16")
      string(APPEND asm "  movdqu %xmm${i}, ${off}(%rsp)\n")
    endforeach()
    string(APPEND asm
      "  leaq ${table}(%rip), %rdi\n"
      "  leaq tidewing_lazy_${id}_names(%rip), %rsi\n"
      "  movl $${count}, %edx\n"
      "  leaq tidewing_lazy_${id}_soname(%rip), %rcx\n"
      "  call tidewing_lazy_load\n")
    foreach(i RANGE 7)
      math(EXPR off "${i} * 16")
      string(APPEND asm "  movdqu ${off}(%rsp), %xmm${i}\n")
    endforeach()
    string(APPEND asm
      "  addq $136, %rsp\n"
      "  popq %r11\n  popq %rax\n  popq %r9\n  popq %r8\n"
      "  popq %rcx\n  popq %rdx\n  popq %rsi\n  popq %rdi\n"
      "  .cfi_adjust_cfa_offset -200\n"
      "  leaq ${table}(%rip), %r10\n"
      "  jmpq *(%r10,%r11,8)\n"
      "  .cfi_endproc\n")
    set(index 0)
    foreach(symbol ${symbols})
      math(EXPR slot "${index} * 8")
      string(APPEND asm
        "  .globl ${symbol}\n"
        "  .hidden ${symbol}\n"
        "  .type ${symbol},@function\n"
        "  .p2align 4\n"
        "${symbol}:\n"
        "  movq ${table}+${slot}(%rip), %r11\n"
        "  testq %r11, %r11\n"
        "  jz 1f\n"
        "  jmpq *%r11\n"
        "1:\n"
        "  movl $${index}, %r11d\n"
        "  jmp tidewing_lazy_${id}_slow\n"
        "  .size ${symbol}, .-${symbol}\n")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
  # Written through a copy so that a new configure run leaves an unchanged file alone.
  file(WRITE ${out_dir}/stubs.s.new "${asm}")
  file(COPY_FILE ${out_dir}/stubs.s.new ${out_dir}/stubs.s ONLY_IF_DIFFERENT)
  set_source_files_properties(${out_dir}/stubs.s PROPERTIES LANGUAGE ASM)
  target_sources(${target} PRIVATE ${out_dir}/stubs.s ${PROJECT_SOURCE_DIR}/app/lazy_load.cpp)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DPROGRAM=$<TARGET_FILE:${target}>
            "-DLIBS=${sonames}" -P ${PROJECT_SOURCE_DIR}/cmake/lazy_check.cmake
    VERBATIM)
  if(TIDEWING_STATIC_CXX_RUNTIME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DLIBS=${paths}"
              -P ${PROJECT_SOURCE_DIR}/cmake/static_runtime_check.cmake
      VERBATIM)
  endif()
endfunction()
