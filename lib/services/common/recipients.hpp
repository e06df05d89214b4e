// Recipient lists of the push kinds that trigger workflows or address many ids: gathering
// them from a service URL, and cutting them into the batches one request carries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tidewing {
struct ParsedUrl;
}

namespace tidewing::services {

// A run of consecutive entries and the index of its first entry in the whole list.
template <class T>
struct Chunk {
  std::size_t first = 0;
  std::span<const T> items;
};

// `items` cut into consecutive chunks of `size` entries (the last may be shorter); none for
// an empty list. `size` 0 counts as 1.
template <class T>
std::vector<Chunk<T>> chunks_of(std::span<const T> items, std::size_t size) {
  if (size == 0) size = 1;
  std::vector<Chunk<T>> out;
  out.reserve((items.size() + size - 1) / size);
  for (std::size_t first = 0; first < items.size(); first += size)
    out.push_back({first, items.subspan(first, std::min(size, items.size() - first))});
  return out;
}

// The given path items, then the items of the URL's `to` (percent-decoded, split on white
// space, ",", ";", "[" and "]", distinct, in byte order); repeats dropped, the first kept.
std::vector<std::string> url_recipients(const ParsedUrl& url,
                                        std::span<const std::string> path_items);

// The texts joined by ", ": the label of a batch.
std::string batch_label(std::span<const std::string> texts);

}  // namespace tidewing::services
