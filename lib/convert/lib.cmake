# The Markdown reader of the converters.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
target_link_libraries(tidewing_lib PRIVATE PkgConfig::MD4C)
