/*
 * Turns a pattern into a file name by fixed steps: the clock reading is split into local time and
 * milliseconds, tokens are replaced one after another, unsafe characters become underscores, and
 * the ends are trimmed of white space and then of dots. Shortening is a separate step for an
 * expanded name that cuts by bytes and trims again. Both fall back to a fixed name when trimming
 * leaves nothing.
 */
#include "output/file_name_pattern.h"

#include <ctime>

#include "core/utf8_text.h"

namespace kv::output {
namespace {

// Searching resumes after the token found, so a replacement is not scanned again for the same
// token. The token must not be empty, or the loop would not advance.
void replace_all(std::string& text, std::string_view token, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(text, from, at - from);
    out.append(replacement);
  }
  // Zero means no match, since a match moves from past the token; the text stays as it was.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Unicode White_Space without the control characters, which are replaced before trimming.
bool is_trimmed_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string replace_unsafe_characters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = read_utf8_char(text, at);
    if (c.valid && is_replaced(c.value))
      out.push_back('_');
    else
      out.append(text, at, c.size);  // ill-formed bytes pass through as they are
    at += c.size;
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    Utf8Char c = read_utf8_char(text, 0);
    if (!c.valid || !is_trimmed_space(c.value)) break;
    text.remove_prefix(c.size);
  }
  // Every trimmed character takes at most three bytes and starts with a lead byte.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // Tries the last one, two and three bytes as one character: U+3000, the bytes E3 80 80, is
    // matched only at size three.
    for (std::size_t size = 1; size <= 3 && size <= text.size(); ++size) {
      std::size_t at = text.size() - size;
      Utf8Char c = read_utf8_char(text, at);
      if (c.valid && c.size == size && is_trimmed_space(c.value)) {
        text.remove_suffix(size);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::string_view trim_dots(std::string_view text) {
  std::size_t first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  // For "..a.b." first is 2 and the last non-dot is at 4, giving the three bytes "a.b".
  return text.substr(first, text.find_last_not_of('.') - first + 1);
}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  tzset();  // localtime_r alone may keep the zone it saw first
  if (!localtime_r(&seconds, &parts)) gmtime_r(&seconds, &parts);
  return parts;
}

std::string format_time(const std::tm& parts, const char* format) {
  char buffer[64];
  std::size_t size = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, size);
}

}  // namespace

std::string expand_file_name_pattern(std::string_view pattern, std::uint32_t width, std::uint32_t height) {
  return expand_file_name_pattern(pattern, width, height, std::chrono::system_clock::now());
}

std::string expand_file_name_pattern(std::string_view pattern, std::uint32_t width, std::uint32_t height,
                                     std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Floor, not truncation, so that instants before 1970 keep a millisecond in 000..999.
  auto since_epoch = floor<milliseconds>(now.time_since_epoch());
  // One millisecond before 1970 gives second -1 and millisecond 999; truncation would give second
  // 0 and millisecond -1.
  auto whole_seconds = floor<seconds>(since_epoch);
  long long millisecond = (since_epoch - whole_seconds).count();
  std::tm parts = local_time(static_cast<std::time_t>(whole_seconds.count()));

  const char ms_text[4] = {static_cast<char>('0' + millisecond / 100), static_cast<char>('0' + millisecond / 10 % 10),
                           static_cast<char>('0' + millisecond % 10), 0};

  struct Token {
    std::string_view token;
    std::string replacement;
  } const tokens[] = {
      {"{yyyy}", format_time(parts, "%Y")},
      {"{yy}", format_time(parts, "%y")},
      {"{MM}", format_time(parts, "%m")},
      {"{dd}", format_time(parts, "%d")},
      {"{HH}", format_time(parts, "%H")},
      {"{mm}", format_time(parts, "%M")},
      {"{ss}", format_time(parts, "%S")},
      {"{ms}", ms_text},
      {"{date}", format_time(parts, "%Y-%m-%d")},
      {"{time}", format_time(parts, "%H-%M-%S")},
      {"{w}", std::to_string(width)},
      {"{h}", std::to_string(height)},
  };

  std::string text(pattern);
  for (const Token& t : tokens) replace_all(text, t.token, t.replacement);
  // Runs after the expansion, so the pattern "{w}/{h}" at 800 by 600 becomes "800_600" and cannot
  // name a folder.
  text = replace_unsafe_characters(text);
  std::string_view name = trim_dots(trim_space(text));
  return name.empty() ? std::string("korvendal") : std::string(name);
}

std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // name[end] is the first byte cut off; while it is a continuation byte, the cut would split a
  // character. Cutting 61 C3 A9 to two bytes moves end from 2 to 1 and keeps only "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  std::string_view cut = name.substr(0, end);
  // Repeated until the length settles, because removing dots can bare white space: "a. ." becomes
  // "a. " in the first pass and "a" in the second.
  for (std::size_t before = 0; before != cut.size();) {
    before = cut.size();
    cut = trim_dots(trim_space(cut));
  }
  return cut.empty() ? std::string("korvendal") : std::string(cut);
}

}  // namespace kv::output
