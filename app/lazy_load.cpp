// The loader behind the stubs of cmake/lazy_libs.cmake: the first call into a library that the
// program loads at first use comes here (from the stub's slow path, with the library's table,
// its function names one after another, their count and the library's soname, all fixed at
// build time).
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

[[noreturn]] void cannot_load(const char* soname, const char* what) {
  std::fprintf(stderr, "tidewing: error while loading shared libraries: %s: %s\n", soname,
               what ? what : "unknown error");
  _exit(127);
}

}  // namespace

// Fills the table once, under a lock: a second thread that finds its slot empty waits here and
// then finds the table full. The table fills whole pages of its own; once full it is made
// read-only, as the loader does with the slots it binds at start.
extern "C" [[gnu::visibility("hidden")]] void tidewing_lazy_load(void** table, const char* names,
                                                                 unsigned count,
                                                                 const char* soname) noexcept {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (__atomic_load_n(&table[0], __ATOMIC_ACQUIRE) != nullptr) return;
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) cannot_load(soname, dlerror());
  // Slot 0 last: it tells a later caller that the table is full.
  const char* name = names;
  void* first = nullptr;
  for (unsigned i = 0; i < count; ++i, name += std::strlen(name) + 1) {
    void* function = dlsym(library, name);
    if (function == nullptr) cannot_load(soname, dlerror());
    if (i == 0)
      first = function;
    else
      __atomic_store_n(&table[i], function, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&table[0], first, __ATOMIC_RELEASE);
  const long page = sysconf(_SC_PAGESIZE);
  const auto bytes = static_cast<std::size_t>(count) * sizeof(void*);
  const auto length = (bytes + static_cast<std::size_t>(page) - 1) /
                      static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
  // Left writable if the kernel refuses: the slots still hold the right addresses.
  (void)mprotect(table, length, PROT_READ);
}
