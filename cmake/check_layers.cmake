# Fails when a library source includes a folder its layer may not lean on.
#   base/                    nothing outside base/
#   http/, convert/          base/ and themselves
#   core/                    base/, http/, convert/
#   config/, services/       base/, http/, convert/, core/ and themselves
# No folder below services/ names the service kinds (`services::`, a `namespace services`):
# services/kinds.cpp hands their list to the registry, so that a program of the lower layers
# links without them.
# It also fails when a source under services/ opens an anonymous namespace: the service kinds
# are built several files to a translation unit, so a file's local names live in a namespace
# named after the file.
# Run as `cmake -DLIB_DIR=<lib> -DSTAMP=<file> -P check_layers.cmake`.
cmake_minimum_required(VERSION 3.25)
set(allowed_base base)
set(allowed_http base http)
set(allowed_convert base convert)
set(allowed_core base http convert core)
set(allowed_config base http convert core config)
set(allowed_services base http convert core services)

file(GLOB_RECURSE sources RELATIVE ${LIB_DIR} ${LIB_DIR}/*.cpp ${LIB_DIR}/*.hpp)
set(faults "")
set(anonymous_faults "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" layer ${source})
  if(NOT DEFINED allowed_${layer})
    list(APPEND faults "${source}: folder ${layer}/ has no place in the layers")
    continue()
  endif()
  file(STRINGS ${LIB_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"/]+)/.*$" "\\1" folder "${line}")
    if(NOT folder IN_LIST allowed_${layer} AND IS_DIRECTORY ${LIB_DIR}/${folder})
      string(STRIP "${line}" line)
      list(APPEND faults "${source}: ${layer}/ may not include ${folder}/ (${line})")
    endif()
  endforeach()
  if(NOT layer STREQUAL "services")
    set(kind_pattern "services::|namespace[ \t]+(tidewing::)?services")
    file(STRINGS ${LIB_DIR}/${source} names REGEX "${kind_pattern}")
    foreach(line ${names})
      if(line MATCHES "${kind_pattern}" AND NOT line MATCHES "^[ \t]*//")
        string(STRIP "${line}" line)
        list(APPEND faults "${source}: ${layer}/ may not name the service kinds (${line})")
      endif()
    endforeach()
  endif()
  if(layer STREQUAL "services")
    file(STRINGS ${LIB_DIR}/${source} anonymous REGEX "^[ \t]*namespace[ \t]*[{]")
    if(anonymous)
      file(READ ${LIB_DIR}/${source} text)
      string(REGEX MATCH "(^|\n)[ \t]*namespace[ \t]*[{]" opening "${text}")
      string(FIND "${text}" "${opening}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" breaks "${before}${opening}")
      list(LENGTH breaks line)
      math(EXPR line "${line} + 1")
      list(APPEND anonymous_faults "${source}:${line}: namespace {")
    endif()
  endif()
endforeach()
if(anonymous_faults)
  list(JOIN anonymous_faults "\n  " text)
  message(SEND_ERROR "anonymous namespace in a service source (the service kinds are built "
                     "several files to a translation unit, so a file's local names belong in "
                     "a namespace named after the file):\n  ${text}")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "include layering broken:\n  ${text}")
endif()
if(anonymous_faults)
  message(FATAL_ERROR "library source check failed")
endif()
file(TOUCH ${STAMP})
