/*
 * Finds embedded pages by binary search and decompresses them on request. A PageTable holds just a
 * pointer to its data, which must outlive it along with the views and spans it hands out.
 */
#include "config/page_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kv::config {

// lower_bound yields the first entry not below the path, hence the equality check. Entries out of
// order could be missed.
const PageEntry* PageTable::find(std::string_view path) const {
  auto it = std::lower_bound(data_->entries.begin(), data_->entries.end(), path,
                             [](const PageEntry& e, std::string_view p) { return e.path < p; });
  if (it == data_->entries.end() || it->path != path) return nullptr;
  return &*it;
}

bool PageTable::contains(std::string_view path) const {
  return find(path) != nullptr;
}

std::optional<std::string> PageTable::lookup(std::string_view path) const {
  const PageEntry* e = find(path);
  if (!e) return std::nullopt;
  std::string out(e->plain_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(e->compressed.size(), e->compressed.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  // plain_size must be exact: too small makes decoding fail, too large fails the comparison.
  // contains can therefore be true where lookup gives nothing.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != e->plain_size) return std::nullopt;
  return out;
}

std::span<const std::string_view> PageTable::page_digests(std::string_view path) const {
  for (const auto& d : data_->page_digests)
    if (d.path == path) return d.digests;
  return {};
}

std::vector<std::string_view> PageTable::paths() const {
  std::vector<std::string_view> out;
  for (const auto& e : data_->entries) out.push_back(e.path);
  return out;
}

}  // namespace kv::config
