#include <cstdio>
#include <string_view>

#include "version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("%.*s\n", int(tidewing::app::version_text().size()),
                  tidewing::app::version_text().data());
      return 0;
    }
  }
  std::fputs("tidewing: the command line is not in this build yet; try --version\n", stderr);
  return 2;
}
