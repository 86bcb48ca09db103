#pragma once
// One call from a page to the native side, and its one answer.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace kv::shell {

// Far deeper than any real call. Copying or printing a JSON value recurses
// once per level, so deeper texts are refused before they are parsed.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether a JSON text opens more than `limit` arrays or objects inside one
// another; brackets inside strings do not count. Reads the text once, without
// recursion, whatever its depth.
bool nests_deeper_than(std::string_view json_text, std::size_t limit);

struct Invocation {
  std::string command;
  std::string window_label;  // the window whose page made the call, never a label the page claims
  std::vector<unsigned char> body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool raw = false;                            // body is raw bytes rather than JSON text

  // The JSON arguments (an empty object for an empty body), or why there are
  // none: a raw call, a body that is not exactly one JSON value (anything
  // after it, a NUL too, counts), or one nested deeper than kMaxJsonDepth.
  Result<nlohmann::json> parse_json_args() const;

  // The same, with nothing in place of the reason.
  std::optional<nlohmann::json> json_args() const;
};

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                  // JSON text or error text
  std::vector<unsigned char> bytes;  // Kind::Bytes, owned by the reply
  // Kind::Bytes kept elsewhere and never changed (an editor's image): `keeper`
  // holds them alive, so a large reply is not copied before it is sent.
  std::shared_ptr<const void> keeper{};
  std::span<const unsigned char> kept{};

  std::span<const unsigned char> byte_view() const { return keeper ? kept : std::span<const unsigned char>(bytes); }
};

// Answers one call exactly once, from any thread. Copies share one answer;
// when the last copy goes without an answer, the call is rejected, so no page
// promise is ever left hanging.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(const nlohmann::json& value);
  void resolve_json_text(std::string json_text);
  void resolve_bytes(std::vector<unsigned char> bytes);
  // Bytes that `keeper` keeps alive and nobody changes until it lets go.
  void resolve_kept_bytes(std::shared_ptr<const void> keeper, std::span<const unsigned char> bytes);
  void reject(std::string error);
  bool answered() const;

 private:
  struct State {
    Sink sink;
    std::atomic<bool> done{false};
    ~State();
  };
  void send(Reply reply);
  std::shared_ptr<State> state_;
};

using InvokeHandler = std::function<void(Invocation, Responder)>;

std::string command_not_found(std::string_view name);

}  // namespace kv::shell
