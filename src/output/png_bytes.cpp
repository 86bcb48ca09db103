/*
 * Encodes a PNG into an anonymous memory file, then reads the whole file back into a vector sized
 * from fstat.
 */
#include "output/png_bytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "output/buffered_file_writer.h"
#include "output/png_encoder.h"

namespace kv::output {

kv::Result<std::vector<unsigned char>> encode_png_bytes(const RgbaBitmap& image) {
  // An anonymous in-memory file lets the file writer's path serve unchanged.
  UniqueFd fd(::memfd_create("korvendal-png", MFD_CLOEXEC));
  if (!fd) return fail_os(errno);
  BufferedFileWriter out(fd.get());
  if (auto ok = encode_png(image, out); !ok) return fail(ok.error());
  // Must come before fstat, or bytes still in the buffer would be missing from the size.
  if (auto ok = out.flush(); !ok) return fail(ok.error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // The explicit offset makes the read independent of the file position, and a short read
    // resumes at `got`.
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before the expected size would repeat forever, so it is reported as EIO.
    if (n <= 0) return fail_os(n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace kv::output
