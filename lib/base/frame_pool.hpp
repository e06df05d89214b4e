// Recycled memory for coroutine frames. A notification run makes and drops dozens of small
// frames per target (a delivery, each plan step, each read and write); each thread keeps a
// few freed blocks per size class and hands them out again instead of going to malloc. A
// frame may be freed on another thread than the one that made it: its block then simply joins
// that thread's cache.
#pragma once

#include <cstddef>

namespace tidewing::detail {

void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

}  // namespace tidewing::detail
