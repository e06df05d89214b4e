// The persistent store as the rest of the library sees it: a shared handle to the per-target
// key-value state. The store itself (its map, load and save steps) lives with the delivery
// code; holders of a handle only pass it on.
#pragma once

#include <cstdint>
#include <memory>

namespace tidewing {

// When the persistent store is written to disk.
enum class StoreMode : std::uint8_t { Auto = 0, Flush = 1, Memory = 2 };

class PersistentStore;
using StoreHandle = std::shared_ptr<PersistentStore>;

// The per-delivery map that remembers what earlier attempts already delivered.
class DeliveryMemory;
using DeliveryMemoryHandle = std::shared_ptr<DeliveryMemory>;

}  // namespace tidewing
