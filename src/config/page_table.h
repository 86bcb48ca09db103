#pragma once
// The pages carried inside the program: brotli-compressed files made at build
// time from a page folder, looked up by absolute path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::config {

// Placeholders the build step leaves in pages; the shell swaps each for a
// fresh nonce per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KV_STYLE_NONCE__";

struct PageEntry {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> compressed;
  std::size_t plain_size;
};

struct PageDigests {
  std::string_view path;  // an HTML page
  std::span<const std::string_view> digests;
};

struct PageTableData {
  std::span<const PageEntry> entries;  // sorted by path
  std::span<const std::string_view> script_digests;
  std::span<const PageDigests> page_digests;
};

class PageTable {
 public:
  explicit PageTable(const PageTableData& data) : data_(&data) {}

  // The file's plain bytes, decompressed on every call; nothing when absent.
  std::optional<std::string> lookup(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::span<const std::string_view> script_digests() const { return data_->script_digests; }
  std::span<const std::string_view> page_digests(std::string_view path) const;
  std::vector<std::string_view> paths() const;

 private:
  const PageEntry* find(std::string_view path) const;
  const PageTableData* data_;
};

}  // namespace kv::config
