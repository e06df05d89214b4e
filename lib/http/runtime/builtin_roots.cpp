// The built-in roots: Debian's ca-certificates bundle, embedded into the library when it is
// compiled, so the program carries the roots of its build machine and never reads the
// system's store at run time.
#include <cstddef>
#include <string_view>

#include "http/net.hpp"

#define TIDEWING_ROOTS_BUNDLE "/etc/ssl/certs/ca-certificates.crt"

asm(".section .rodata\n"
    ".balign 16\n"
    ".global tidewing_builtin_roots_begin\n"
    "tidewing_builtin_roots_begin:\n"
    ".incbin \"" TIDEWING_ROOTS_BUNDLE "\"\n"
    ".global tidewing_builtin_roots_end\n"
    "tidewing_builtin_roots_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char tidewing_builtin_roots_begin[];
extern "C" const char tidewing_builtin_roots_end[];

namespace tidewing::net {

std::string_view builtin_roots_pem() {
  return {tidewing_builtin_roots_begin,
          static_cast<std::size_t>(tidewing_builtin_roots_end - tidewing_builtin_roots_begin)};
}

}  // namespace tidewing::net
