// The settings argument of a page call against the settings file's reader.
// Both follow one set of decoding rules: a page's call body goes through the
// shell's JSON arguments and the command's argument lookup to the decoding of
// an already-parsed value; the file's text goes through the strict reader.
// For one settings text they must agree, but for what a parsed value cannot
// show (a key given twice). The command's other argument getters run over the
// raw body as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_dispatch.h"
#include "shell/ipc.h"
#include "state/settings.h"
#include "state/settings_decoding.h"

namespace {

using kv::app::CommandCall;
using kv::state::Settings;
using json = nlohmann::json;

CommandCall call_with_body(std::string_view body) {
  CommandCall call;
  call.invocation.command = "save_settings";
  call.invocation.body.assign(body.begin(), body.end());
  return call;
}

// Whether an object of the text holds one key twice.
struct DuplicateKeys : json::json_sax_t {
  std::vector<std::set<std::string>> objects;
  bool twice = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const std::string&) override { return true; }
  bool string(std::string&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects.emplace_back();
    return true;
  }
  bool key(std::string& k) override {
    if (!objects.back().insert(k).second) twice = true;
    return true;
  }
  bool end_object() override {
    objects.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }
};

bool has_duplicate_key(std::string_view text) {
  DuplicateKeys sax;
  (void)json::sax_parse(text, &sax, json::input_format_t::json, true);
  return sax.twice;
}

[[noreturn]] void disagree(const char* what, std::string_view text) {
  std::fprintf(stderr, "the two decoding paths disagree: %s\n", what);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a whole call body, through every argument getter.
  {
    const CommandCall call = call_with_body(text);
    (void)call.text_arg("pattern");
    (void)call.u32_arg("width");
    (void)call.f64_arg("x");
    if (auto v = call.json_arg("settings")) (void)kv::state::settings_from_json(*v, Settings{});
  }

  // The input as the settings argument's text.
  auto from_file = kv::state::decode_settings_text(text, Settings{});
  if (!json::accept(text)) {
    // Not one JSON value: nothing a page could send as the argument.
    if (from_file) disagree("the file's reader accepts a text that is not one JSON value", text);
    return 0;
  }
  const CommandCall call = call_with_body("{\"settings\":" + std::string(text) + "}");
  kv::Result<Settings> from_page = kv::fail("no settings argument");
  if (auto v = call.json_arg("settings")) from_page = kv::state::settings_from_json(*v, Settings{});

  if (from_file && !from_page) disagree("the file's reader accepts what the page's path refuses", text);
  if (from_file && *from_file != *from_page) disagree("the two paths decode different records", text);
  if (!from_file && from_page && !has_duplicate_key(text))
    disagree("the page's path accepts what the file's reader refuses", text);
  return 0;
}
