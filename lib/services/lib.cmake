# The SNS replies are read with libexpat (its refusals: DOCTYPE handled by the reader, a second
# root, undefined entities, text outside the root, unclosed elements).
find_package(EXPAT REQUIRED)
target_link_libraries(tidewing_lib PRIVATE EXPAT::EXPAT)
