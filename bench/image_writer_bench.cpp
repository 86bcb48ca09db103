// Times the image file writer on a 4K desktop frame side by side with libpng at
// zlib level 1 with all five filters, in one run: median milliseconds and bytes.
//   image_writer_bench [frame.png] [--threads N] [--runs N]
// --threads sets the thread count of the second PNG figure (default 2).
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/rgba_bitmap.h"
#include "output/buffered_file_writer.h"
#include "output/image_file_writer.h"
#include "output/png_encoder.h"

namespace {

// Decodes one PNG frame to RGBA, writes it four ways into a new temporary folder, and prints time
// and size for each. Each way is a job that measure runs repeatedly, and the jobs share the
// decoded frame by reference, so they start from the same pixels. The libpng figure is the base of
// the printed ratios. After the timing, the first PNG is decoded again and compared with the
// frame, and the exit code carries that result.
struct PngReadDeleter {
  void operator()(png_image* image) const { png_image_free(image); }
};

// Uses libpng's simplified API in two steps: the header gives the size, then the pixels are
// converted to 8-bit RGBA whatever format the file has. If the second step fails, out already has
// its new size, so callers must not use it after false.
bool decode_rgba(const std::string& path, kv::RgbaBitmap& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Frees only what libpng hangs on the struct, since the struct itself is on the stack.
  std::unique_ptr<png_image, PngReadDeleter> guard(&image);
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  // The format has to be set before this, because PNG_IMAGE_SIZE counts channels from it: 3840 x
  // 2160 x 4 is 33,177,600 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
}

// libpng as a PNG writer is usually configured for speed: zlib level 1, every filter tried.
bool write_with_libpng(const kv::RgbaBitmap& image, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file_guard(file, std::fclose);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Declared after file_guard, so the libpng structs are destroyed before the file is closed. It
  // points at the two variables and accepts a null info, which lets the check below simply return.
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_write_struct(png, info); }
  } guard{&png, &info};
  if (!info) return false;
  // Built before setjmp, so a jump back from a libpng error skips no C++ destructor and the return
  // still frees the rows.
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.row_bytes());
  // A libpng error in the calls below jumps back here with a nonzero value, which is why none of
  // them is checked.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

bool encode_png_with_threads(const kv::RgbaBitmap& image, const std::string& path, unsigned threads) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  kv::output::BufferedFileWriter out(fd);
  bool ok = kv::output::encode_png(image, out, threads) && out.flush();
  // close comes first in the condition so that it runs even when encoding failed; an error it
  // reports also makes the run fail.
  return ::close(fd) == 0 && ok;
}

long long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

struct Figure {
  std::string name;
  double median_ms = 0;
  long long bytes = 0;
};

// Needs runs of at least 1, as the median is read from the sorted times at index runs / 2: the
// fifth smallest of 9, or the third of 4. The old file is removed before the clock starts, so each
// run creates its file anew. The size is that of the last run's file.
Figure measure(const std::string& name, const std::string& path, int runs, const std::function<bool()>& job) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    ::unlink(path.c_str());
    auto start = std::chrono::steady_clock::now();
    if (!job()) {
      std::fprintf(stderr, "%s failed\n", name.c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {name, times[times.size() / 2], file_size(path)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string frame = KV_SOURCE_DIR "/../shared/bench/desk-3840x2160.png";
  unsigned threads = 2;
  int runs = 9;
  // A flag counts only when a value follows it; anything else is taken as the frame path, and the
  // last one wins.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::stoi(argv[++i]));
    else
      frame = arg;
  }

  kv::RgbaBitmap image;
  if (!decode_rgba(frame, image)) {
    std::fprintf(stderr, "cannot decode %s\n", frame.c_str());
    return 1;
  }
  char folder_template[] = "/tmp/kv-image-bench-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const std::string folder = folder_template;
  const std::string ours_png = folder + "/ours.png", ours_threads_png = folder + "/ours-threads.png",
                    libpng_png = folder + "/libpng.png", ours_jpg = folder + "/ours.jpg";

  // hardware_concurrency may return 0 when the count is unknown.
  unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  std::printf("frame %s: %u x %u, %zu bytes of RGBA; %u hardware threads, %d runs each\n", frame.c_str(), image.width,
              image.height, image.pixels.size(), hardware, runs);

  std::vector<Figure> figures;
  figures.push_back(measure("write_image_file PNG (" + std::to_string(hardware) + " threads)", ours_png, runs,
                            [&] { return kv::output::write_image_file(image, ours_png, 90).has_value(); }));
  figures.push_back(measure("encode_png (" + std::to_string(threads) + " threads)", ours_threads_png, runs,
                            [&] { return encode_png_with_threads(image, ours_threads_png, threads); }));
  figures.push_back(
      measure("libpng level 1, all filters", libpng_png, runs, [&] { return write_with_libpng(image, libpng_png); }));
  figures.push_back(measure("write_image_file JPEG q90", ours_jpg, runs,
                            [&] { return kv::output::write_image_file(image, ours_jpg, 90).has_value(); }));

  // The index relies on libpng being the third figure pushed, so keep it in step when adding a
  // row. With libpng at 400 ms and a row at 100 ms, that row prints 4.00x.
  const Figure& reference = figures[2];
  for (const Figure& f : figures)
    std::printf("%-44s %8.1f ms %10lld bytes   libpng/this time %.2fx, size %.3f\n", f.name.c_str(), f.median_ms,
                f.bytes, reference.median_ms / f.median_ms, static_cast<double>(f.bytes) / reference.bytes);

  kv::RgbaBitmap back;
  // The size tests come first and the pixels last, so a failed decode or a wrong size ends the
  // check early. The JPEG is left out because it is lossy.
  bool same = decode_rgba(ours_png, back) && back.width == image.width && back.height == image.height &&
              back.pixels == image.pixels;
  std::printf("our PNG decodes to the same pixels: %s\n", same ? "yes" : "NO");
  // rmdir removes only an empty folder, so the files go first.
  for (const auto& p : {ours_png, ours_threads_png, libpng_png, ours_jpg}) ::unlink(p.c_str());
  ::rmdir(folder.c_str());
  return same ? 0 : 1;
}
