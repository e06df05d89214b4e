# Fails when a header under lib/ or app/ is included by nothing: a header left behind after its
# names moved elsewhere brings back code no build compiles. A header counts as included when any
# source of lib/, app/, tests/, bench/ or fuzz/ includes it, its own .cpp among them (a service
# kind's header may be included by its source alone, since the registry declares the records
# itself).
# Quoted includes are resolved as the compiler does: beside the including file first, then in
# lib/, app/ and tests/.
# Run as `cmake -DROOT_DIR=<source tree> -DSTAMP=<file> -P check_included.cmake`.
cmake_minimum_required(VERSION 3.25)
set(search_dirs ${ROOT_DIR}/lib ${ROOT_DIR}/app ${ROOT_DIR}/tests)
set(source_globs "")
foreach(dir lib app tests bench fuzz)
  list(APPEND source_globs ${ROOT_DIR}/${dir}/*.cpp ${ROOT_DIR}/${dir}/*.hpp)
endforeach()
file(GLOB_RECURSE sources ${source_globs})

foreach(source ${sources})
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  if(NOT includes)
    continue()
  endif()
  get_filename_component(source_dir ${source} DIRECTORY)
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
    foreach(dir ${source_dir} ${search_dirs})
      if(EXISTS ${dir}/${name})
        cmake_path(SET header NORMALIZE ${dir}/${name})
        set("included:${header}" TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE headers ${ROOT_DIR}/lib/*.hpp ${ROOT_DIR}/app/*.hpp)
set(faults "")
foreach(header ${headers})
  cmake_path(SET header NORMALIZE ${header})
  if(NOT DEFINED "included:${header}")
    file(RELATIVE_PATH shown ${ROOT_DIR} ${header})
    list(APPEND faults "${shown}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "header included by nothing (remove it, or include it where its names "
                      "are used):\n  ${text}")
endif()
file(TOUCH ${STAMP})
