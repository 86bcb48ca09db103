/*
 * Decodes the arguments of a page's call and delivers its one answer. A body is checked for depth
 * and for a NUL before it is parsed, so the recursive work on JSON values meets only bounded
 * nesting. The resolve and reject methods all end in send, where a flag shared by a responder's
 * copies lets the first answer through; the destructor of the shared state uses the same flag to
 * reject a call left unanswered.
 */
#include "shell/ipc.h"

namespace kv::shell {

bool nests_deeper_than(std::string_view json_text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : json_text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and a bracket after it stays uncounted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, [[1]] passes, while [[[ stops at the third bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> Invocation::parse_json_args() const {
  if (raw) return fail("the call carries raw bytes, not JSON arguments");
  if (body.empty()) return nlohmann::json::object();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (nests_deeper_than(text, kMaxJsonDepth))
    return fail("the arguments are nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  // nlohmann's reader takes a NUL for the end of the text and would ignore what follows.
  if (text.find('\0') != std::string_view::npos) return fail("the arguments are not valid JSON");
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail("the arguments are not valid JSON");
  return parsed;
}

std::optional<nlohmann::json> Invocation::json_args() const {
  auto parsed = parse_json_args();
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

Responder::State::~State() {
  if (!done.exchange(true) && sink) sink({Reply::Kind::Error, "the command ended without a reply", {}});
}

void Responder::send(Reply reply) {
  // exchange sets the flag and returns its old value in one step, so of two threads answering
  // together just one reaches the sink.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

void Responder::resolve(const nlohmann::json& value) {
  send({Reply::Kind::Json, value.dump(), {}});
}
void Responder::resolve_json_text(std::string json_text) {
  send({Reply::Kind::Json, std::move(json_text), {}});
}
void Responder::resolve_bytes(std::vector<unsigned char> bytes) {
  send({Reply::Kind::Bytes, {}, std::move(bytes)});
}
void Responder::resolve_kept_bytes(std::shared_ptr<const void> keeper, std::span<const unsigned char> bytes) {
  Reply reply{Reply::Kind::Bytes, {}, {}};
  // byte_view() chooses the kept bytes by whether a keeper is set, so a null one is replaced by a
  // dummy; otherwise the reply would look empty.
  reply.keeper = keeper ? std::move(keeper) : std::make_shared<int>(0);
  reply.kept = bytes;
  send(std::move(reply));
}
void Responder::reject(std::string error) {
  send({Reply::Kind::Error, std::move(error), {}});
}
bool Responder::answered() const {
  // A responder without state counts as answered, matching send, which drops its replies.
  return !state_ || state_->done.load();
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace kv::shell
