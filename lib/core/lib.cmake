# The built-in notification icons, compiled in from assets/ so that desktop notifiers always
# have a picture to show.
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
tidewing_embed(tidewing_lib tidewing::detail
  kBuiltinIconPng ${PROJECT_SOURCE_DIR}/assets/icon.png
  kBuiltinIconSvg ${PROJECT_SOURCE_DIR}/assets/icon.svg)
