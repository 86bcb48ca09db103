#include "shell/ipc.h"

namespace kv::shell {

std::optional<nlohmann::json> Invocation::json_args() const {
  if (raw) return std::nullopt;
  if (body.empty()) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Responder::State::~State() {
  if (!done.exchange(true) && sink) sink({Reply::Kind::Error, "the command ended without a reply", {}});
}

void Responder::send(Reply reply) {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

void Responder::resolve(const nlohmann::json& value) { send({Reply::Kind::Json, value.dump(), {}}); }
void Responder::resolve_json_text(std::string json_text) { send({Reply::Kind::Json, std::move(json_text), {}}); }
void Responder::resolve_bytes(std::vector<unsigned char> bytes) { send({Reply::Kind::Bytes, {}, std::move(bytes)}); }
void Responder::reject(std::string error) { send({Reply::Kind::Error, std::move(error), {}}); }
bool Responder::answered() const { return !state_ || state_->done.load(); }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace kv::shell
