// The editor's image decoders on any bytes, under each of the extensions it
// opens: they never crash, and an image they hand back is whole and within the
// size limit. The first byte picks the extension; the rest is the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "editor/image_decode.h"

namespace {

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kv-image-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(scratch_folder()); });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const extensions[] = {"png", "jpg", "gif", "bmp", "webp"};
  if (size == 0) return 0;
  const std::filesystem::path path = scratch_folder() / (std::string("in.") + extensions[data[0] % 5]);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 1; at < size;) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  close(fd);

  auto image = kv::editor::decode_image_file(path);
  std::filesystem::remove(path);
  if (!image) {
    if (image.error().empty()) std::abort();
    return 0;
  }
  const std::uint64_t bytes = std::uint64_t{image->width} * image->height * 4;
  if (image->width == 0 || image->height == 0 || image->pixels.size() != bytes || bytes > kv::editor::max_decoded_bytes)
    std::abort();
  return 0;
}
