/*
 * Runs one blocking HTTPS GET through libcurl and returns the status, reason, declared length and
 * body, or an error text. https_get keeps a Transfer on its stack and gives its address to three
 * callbacks, which libcurl runs inside curl_easy_perform. The header callback records the status
 * that the body callback tests before it stores a piece. The body and progress callbacks can end
 * the transfer early and leave a flag that says why. Those flags are looked at before curl's own
 * code, which would name only a generic write or callback error.
 */
#include "updates/https_fetch.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include "config/app_context.h"
#include "core/owned_ptr.h"

namespace kv::updates {

namespace {

using CurlPtr = OwnedPtr<CURL, curl_easy_cleanup>;
using HeaderListPtr = OwnedPtr<curl_slist, curl_slist_free_all>;

// Stands in when the last status line had no phrase, as with HTTP/2, which carries none. A status
// outside the list gives an empty text.
std::string usual_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// State of a single https_get call; the two pointers refer to that call's arguments, so it must
// not outlive them.
struct Transfer {
  const FetchOptions* options = nullptr;
  const PieceCallback* on_piece = nullptr;
  FetchResponse response;
  // Status of the latest header block, needed while the transfer still runs; the status returned
  // to the caller is asked from curl at the end.
  long header_status = 0;
  bool too_large = false;
  bool unwanted_body = false;
  // The stall check: bytes had when the current window began.
  std::optional<std::chrono::steady_clock::time_point> window_start;
  curl_off_t window_bytes = 0;
  bool stalled = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only `s` is lowered, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Each header line; a new status line (after a redirect) starts afresh.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.content_length.reset();
    t->response.reason.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; the number parse stops after 404 and the
    // trimmed rest becomes the reason.
    auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    long status = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (ec == std::errc()) {
      t->header_status = status;
      t->response.reason = std::string(trim(std::string_view(ptr, rest.data() + rest.size() - ptr)));
    }
  } else if (iequals_prefix(line, "content-length:")) {
    // 15 is the length of "content-length:". A value that does not parse leaves the length
    // unknown.
    t->response.content_length = parse_content_length(trim(line.substr(15)));
  }
  // Any other count would make libcurl end the transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  bool success = t->header_status >= 200 && t->header_status <= 299;
  if (!success) {  // only the status counts: stop reading
    t->unwanted_body = true;
    // Taking fewer bytes than offered ends the transfer with CURLE_WRITE_ERROR, which https_get
    // accepts when unwanted_body is set.
    return 0;
  }
  // Tested before the append, so the body never exceeds the cap even when no length was declared:
  // with a cap of 100 and 90 bytes held, a piece of 10 fits and one of 11 is refused.
  if (t->response.body.size() + n > t->options->max_bytes) {
    t->too_large = true;
    return 0;
  }
  // Room is set aside ahead of the first piece, and only for a declared length within the cap, so
  // a huge claim allocates nothing.
  if (t->response.body.empty() && t->response.content_length && *t->response.content_length <= t->options->max_bytes)
    t->response.body.reserve(*t->response.content_length);
  t->response.body.append(data, n);
  // The callback may be empty; it gets the size of this piece, not the running total.
  if (*t->on_piece) (*t->on_piece)(n, t->response.content_length);
  return n;
}

// Each window of low_speed_time must bring low_speed_bytes a second; the
// window starts again whenever it has. libcurl calls this at least about
// once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto& o = *t->options;
  // Zero in either option turns the stall check off.
  if (o.low_speed_time.count() <= 0 || o.low_speed_bytes == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!t->window_start || received < t->window_bytes) {  // the first call, or a new request after a redirect
    t->window_start = now;
    t->window_bytes = received;
    return 0;
  }
  // With 1000 bytes a second over 30 s, a window needs 30000 bytes. If they arrive after 5 s a new
  // window starts at once; if they are still missing at 30 s the transfer ends.
  if (received - t->window_bytes >= curl_off_t(o.low_speed_bytes) * o.low_speed_time.count()) {
    t->window_start = now;
    t->window_bytes = received;
  } else if (now - *t->window_start >= o.low_speed_time) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// curl_global_init must come before other curl use and is not thread-safe in every build, so
// call_once lets concurrent first calls wait for one run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Accepts plain decimal digits after at most one plus sign: "+12" gives 12, while "", "-1",
// "12,12" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  for (char c : v)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// An HTTP error status is still a successful result, returned with an empty body; callers must
// look at the status. Failure means a refused address, a network error, a stall or too many bytes.
Result<FetchResponse> https_get(const std::string& url, const FetchOptions& options, const PieceCallback& on_piece) {
  if (!url.starts_with("https://")) return fail("refusing an address that is not https: " + url);
  global_init();
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("network error: the HTTP client could not start");

  Transfer t;
  t.options = &options;
  t.on_piece = &on_piece;
  char errors[CURL_ERROR_SIZE] = {};
  std::string accept = "Accept: " + options.accept;
  // libcurl does not copy this list, so it has to stay alive through the transfer.
  HeaderListPtr headers(curl_slist_append(nullptr, accept.c_str()));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The prefix test above sees only the first address; this holds redirects to https too.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const std::string agent = "Korvendal/" + std::string(config::product_version_text());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, long(options.total_timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Lets curl refuse by the declared length before the body arrives; on_body counts the bytes that
  // really come.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.max_bytes));
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this curl never calls on_progress, and the stall check would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("the server sent more than the allowed " + std::to_string(options.max_bytes) + " bytes");
  if (t.stalled)
    return fail("the update server stopped sending: less than " + std::to_string(options.low_speed_bytes) +
                " bytes a second for " + std::to_string(options.low_speed_time.count()) + " s");
  // A 404 with a body ends in a write error that on_body caused on purpose, so it goes on to the
  // normal return.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.unwanted_body)) {
    std::string text = "network error: ";
    // curl may leave the buffer empty; its general text for the code is used then.
    text += errors[0] ? errors : curl_easy_strerror(rc);
    return fail(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.response.reason.empty()) t.response.reason = usual_reason(t.response.status);
  if (t.response.status < 200 || t.response.status > 299) t.response.body.clear();
  // A member is not moved implicitly, so without std::move the whole body would be copied.
  return std::move(t.response);
}

}  // namespace kv::updates
