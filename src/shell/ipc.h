#pragma once
// One call from a page to the native side, and its one answer.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::shell {

struct Invocation {
  std::string command;
  std::string window_label;  // the window whose page made the call, never a label the page claims
  std::vector<unsigned char> body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool raw = false;                            // body is raw bytes rather than JSON text

  // The JSON arguments (an empty object for an empty body); nothing when the
  // body is not valid JSON or the call is raw.
  std::optional<nlohmann::json> json_args() const;
};

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                  // JSON text or error text
  std::vector<unsigned char> bytes;  // Kind::Bytes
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
