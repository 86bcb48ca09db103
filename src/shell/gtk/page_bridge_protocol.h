#pragma once
// What the page bridge's two halves agree on: the web-process extension
// (web_extension/) and the receiver in the window shell (page_bridge.cpp).
//
// A page call travels as one user message from the page's web process to its
// web view. Every call carries one shared-memory file of the web process; a
// raw body is written into it before the call, a raw reply after it, so large
// images never pass through WebKit's message pipes. The reply to the message
// is the call's one answer.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace kv::shell::bridge {

// The call: command, whether the body is raw, the JSON text of a non-raw call,
// the page's headers as a JSON object of texts, the raw body's length in bytes.
inline constexpr const char* kCallMessage = "korvendal.page-call";
inline constexpr const char* kCallType = "(sbsst)";

// The answer: what it is, its text (JSON or error), the raw reply's length.
inline constexpr const char* kReplyMessage = "korvendal.page-reply";
inline constexpr const char* kReplyType = "(ust)";
enum class ReplyKind : std::uint32_t { Json = 0, Bytes = 1, Error = 2 };

// A script run in one of the program's pages for a yes or no, sent by its web
// view: the script's text; the reply says whether the script gave true. The
// answer comes back as a plain value, so the program's own process never
// starts a script engine to read it.
inline constexpr const char* kEvalMessage = "korvendal.eval";
inline constexpr const char* kEvalType = "(s)";
inline constexpr const char* kEvalReplyMessage = "korvendal.eval-reply";
inline constexpr const char* kEvalReplyType = "(b)";

// The extension's initialization data: the origin of the pages it serves,
// for example "korvendal://localhost".
inline constexpr const char* kInitType = "(s)";

// The one function the extension gives the program's pages:
//   __kvPageCall(command, headersJson, body, done)
// body is the JSON text of the arguments or a Uint8Array of raw bytes;
// done(kind, value) is called once, with the JSON text, an ArrayBuffer or the
// error text.
inline constexpr const char* kPageFunction = "__kvPageCall";

// The extension's file in its folder.
inline constexpr const char* kExtensionFile = "libkorvendal-page-bridge.so";

// Whole reads and writes at an offset, resumed after signals and short counts.
inline bool write_all_at(int fd, const void* data, std::size_t size, off_t at = 0) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_all_at(int fd, void* data, std::size_t size, off_t at = 0) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is shorter than it was said to be
      return false;
    }
    p += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kv::shell::bridge
