#include "output/png_encoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/os_error.h"
#include "output/deflate_stripes.h"
#include "output/png_row_filters.h"

namespace kv::output {
namespace {

// Stripes of about this much filtered data: small enough that every thread keeps
// taking new ones until the end and reuses warm buffers, large enough that
// restarting the compressor's dictionary and tables costs little (0.5 % of the size
// on a desktop frame).
constexpr std::size_t stripe_bytes = std::size_t{512} << 10;
constexpr std::size_t min_stripe_bytes = std::size_t{256} << 10;
// How far the workers may run ahead of the writer, in filtered data: wide enough
// that a worker held up by another program does not stall the others on a
// screen-sized image, bounded for very large ones.
constexpr std::size_t max_window_bytes = std::size_t{64} << 20;
constexpr std::size_t max_chunk_data = std::size_t{1} << 30;
constexpr std::uint32_t max_png_side = 0x7FFFFFFF;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// One chunk whose data is the concatenation of `parts`.
kv::Status write_chunk(BufferedFileWriter& out, const char (&type)[5],
                       std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t length = 0;
  for (auto part : parts) length += part.size();
  std::uint8_t head[8];
  put_u32(head, static_cast<std::uint32_t>(length));
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = crc32_gzip_refl(0, head + 4, 4);
  if (auto written = out.write(head, 8); !written) return written;
  for (auto part : parts) {
    if (part.empty()) continue;
    crc = crc32_gzip_refl(crc, part.data(), part.size());
    if (auto written = out.write(part.data(), part.size()); !written) return written;
  }
  std::uint8_t tail[4];
  put_u32(tail, crc);
  return out.write(tail, 4);
}

struct Stripe {
  std::uint32_t first_row = 0, end_row = 0;
  std::vector<std::uint8_t> deflated;
  std::uint32_t adler = 1;
  std::size_t filtered_size = 0;
  bool done = false;
};

class StripeWork {
 public:
  StripeWork(const RgbaBitmap& image, std::size_t stripe_count)
      : image_(image), zeros_(image.row_bytes(), 0), stripes_(stripe_count) {
    // Rows spread evenly, so that no stripe is empty (stripe_count <= height).
    for (std::size_t i = 0; i < stripe_count; ++i) {
      stripes_[i].first_row = static_cast<std::uint32_t>(i * image.height / stripe_count);
      stripes_[i].end_row = static_cast<std::uint32_t>((i + 1) * image.height / stripe_count);
    }
  }

  std::size_t count() const { return stripes_.size(); }
  Stripe& stripe(std::size_t i) { return stripes_[i]; }

  // Filtered rows of one stripe at a time, the memory kept for the next stripe.
  struct Scratch {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };

  // Filters and compresses stripe `i`.
  kv::Status run(std::size_t i, StripeCompressor& compressor, Scratch& filtered) {
    Stripe& s = stripes_[i];
    const std::size_t row_bytes = image_.row_bytes();
    std::size_t size = std::size_t{s.end_row - s.first_row} * (row_bytes + 1);
    if (size > filtered.size) {
      filtered.data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      filtered.size = size;
    }
    std::uint8_t* out = filtered.data.get();
    for (std::uint32_t y = s.first_row; y < s.end_row; ++y, out += row_bytes + 1) {
      const std::uint8_t* row = image_.pixels.data() + std::size_t{y} * row_bytes;
      filter_png_row(row, y == 0 ? zeros_.data() : row - row_bytes, row_bytes, out);
    }
    s.filtered_size = size;
    s.adler = isal_adler32(1, filtered.data.get(), size);
    return compressor.compress({filtered.data.get(), size}, i + 1 == stripes_.size(), s.deflated);
  }

 private:
  const RgbaBitmap& image_;
  std::vector<std::uint8_t> zeros_;  // the row above the first one
  std::vector<Stripe> stripes_;
};

// Writes the stripes in order as they are finished, checksum carried along.
class IdatWriter {
 public:
  explicit IdatWriter(BufferedFileWriter& out, std::size_t stripe_count) : out_(out), stripes_left_(stripe_count) {}

  kv::Status write(Stripe& s) {
    adler_ = started_ ? adler32_combine(adler_, s.adler, s.filtered_size) : s.adler;
    bool last = --stripes_left_ == 0;
    std::span<const std::uint8_t> data(s.deflated);
    do {
      auto piece = data.first(std::min(data.size(), max_chunk_data));
      data = data.subspan(piece.size());
      static constexpr std::uint8_t zlib_header[2] = {0x78, 0x01};
      std::uint8_t trailer[4];
      put_u32(trailer, adler_);
      std::span<const std::uint8_t> head;
      if (!started_) head = zlib_header;
      std::span<const std::uint8_t> tail;
      if (last && data.empty()) tail = trailer;
      started_ = true;
      if (auto written = write_chunk(out_, "IDAT", {head, piece, tail}); !written) return written;
    } while (!data.empty());
    std::vector<std::uint8_t>().swap(s.deflated);
    return {};
  }

 private:
  BufferedFileWriter& out_;
  std::size_t stripes_left_;
  std::uint32_t adler_ = 1;
  bool started_ = false;
};

std::size_t stripe_count_for(const RgbaBitmap& image, unsigned threads) {
  std::size_t total = std::size_t{image.height} * (image.row_bytes() + 1);
  std::size_t stripe = std::max(min_stripe_bytes, std::min(stripe_bytes, total / threads));
  return std::clamp<std::size_t>(total / stripe, 1, image.height);
}

kv::Status encode_on_this_thread(StripeWork& work, IdatWriter& idat) {
  auto compressor = StripeCompressor::create();
  if (!compressor) return kv::fail(compressor.error());
  StripeWork::Scratch filtered;
  for (std::size_t i = 0; i < work.count(); ++i) {
    if (auto done = work.run(i, *compressor, filtered); !done) return done;
    if (auto written = idat.write(work.stripe(i)); !written) return written;
  }
  return {};
}

// Workers take stripes in order, never running more than a window ahead of the
// writer, so that memory stays bounded for very large images. A finished
// stripe wakes only the writer; the writer's progress wakes the workers.
class StripePool {
 public:
  StripePool(StripeWork& work, unsigned threads)
      : work_(work), window_(std::max<std::size_t>(std::size_t{threads} * 2, max_window_bytes / stripe_bytes)) {
    for (unsigned t = 0; t < threads; ++t) {
      try {
        workers_.emplace_back([this] { work_loop(); });
      } catch (const std::system_error&) {
        break;  // run with the threads there are
      }
    }
  }
  ~StripePool() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    window_moved_.notify_all();
    for (auto& w : workers_) w.join();
  }
  bool running() const { return !workers_.empty(); }

  kv::Status write_all(IdatWriter& idat) {
    for (std::size_t i = 0; i < work_.count(); ++i) {
      {
        std::unique_lock lock(mutex_);
        stripe_done_.wait(lock, [&] { return work_.stripe(i).done || !error_.empty(); });
        if (!error_.empty()) return kv::fail(error_);
      }
      if (auto written = idat.write(work_.stripe(i)); !written) return written;
      {
        std::lock_guard lock(mutex_);
        written_ = i + 1;
      }
      window_moved_.notify_all();
    }
    return {};
  }

 private:
  void work_loop() {
    try {
      auto compressor = StripeCompressor::create();
      if (!compressor) return fail(compressor.error());
      StripeWork::Scratch filtered;
      for (;;) {
        std::size_t i;
        {
          std::unique_lock lock(mutex_);
          window_moved_.wait(lock, [&] { return stopped_ || next_ >= work_.count() || next_ < written_ + window_; });
          if (stopped_ || next_ >= work_.count()) return;
          i = next_++;
        }
        auto done = work_.run(i, *compressor, filtered);
        if (!done) return fail(done.error());
        {
          std::lock_guard lock(mutex_);
          work_.stripe(i).done = true;
        }
        stripe_done_.notify_one();
      }
    } catch (const std::bad_alloc&) {
      fail(os_error_text(ENOMEM));
    }
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (error_.empty()) error_ = std::move(text);
      stopped_ = true;
    }
    stripe_done_.notify_all();
    window_moved_.notify_all();
  }

  StripeWork& work_;
  std::size_t window_;
  std::mutex mutex_;
  std::condition_variable stripe_done_, window_moved_;
  std::size_t next_ = 0, written_ = 0;
  bool stopped_ = false;
  std::string error_;
  std::vector<std::thread> workers_;
};

}  // namespace

kv::Status encode_png(const RgbaBitmap& image, BufferedFileWriter& out, unsigned threads) {
  if (image.width < 1 || image.height < 1 || image.width > max_png_side || image.height > max_png_side)
    return kv::fail("Invalid image size (" + std::to_string(image.width) + " x " + std::to_string(image.height) +
                    ") to encode as PNG: width and height must be >= 1 and <= 2147483647");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (auto written = out.write(signature, sizeof signature); !written) return written;
  std::uint8_t header[13];
  put_u32(header, image.width);
  put_u32(header + 4, image.height);
  header[8] = 8;   // bit depth
  header[9] = 6;   // colour type: RGBA
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // no interlace
  if (auto written = write_chunk(out, "IHDR", {header}); !written) return written;

  StripeWork work(image, stripe_count_for(image, threads));
  IdatWriter idat(out, work.count());
  kv::Status body;
  if (threads > 1 && work.count() > 1) {
    StripePool pool(work, std::min<unsigned>(threads, static_cast<unsigned>(work.count())));
    body = pool.running() ? pool.write_all(idat) : encode_on_this_thread(work, idat);
  } else {
    body = encode_on_this_thread(work, idat);
  }
  if (!body) return body;
  return write_chunk(out, "IEND", {});
}

}  // namespace kv::output
