/*
 * Carries calls from web pages into the shell, and scripts from the shell into pages, as WebKit
 * user messages. An incoming call has its parameter type, its file and its headers checked before
 * it becomes an Invocation, and a failed check ends in an error reply. A call that passes lives on
 * in a shared PendingCall, which the Responder holds until the answer is sent: raw bytes are
 * written on the answering thread, the message itself goes out through invoke_once. Scripts take
 * the message road first and are evaluated directly when nothing in the page's process handles
 * them.
 */
#include "shell/gtk/page_bridge.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/unique_fd.h"
#include "platform/linux/glib_closures.h"
#include "shell/gtk/page_bridge_protocol.h"

namespace kv::shell::gtk {

using namespace glib;

namespace {

using bridge::ReplyKind;

void send_reply(WebKitUserMessage* message, ReplyKind kind, const std::string& text, std::uint64_t size) {
  // The casts matter: g_variant_new reads variadic arguments, so each must have exactly the width
  // that its letter in "(ust)" names, 32 bits for u and 64 for t.
  webkit_user_message_send_reply(
      message,
      webkit_user_message_new(bridge::kReplyMessage, g_variant_new(bridge::kReplyType, static_cast<guint32>(kind),
                                                                   text.c_str(), static_cast<guint64>(size))));
}

// One call in flight: the message to answer and the page's shared-memory
// file. The message is let go on the main thread, wherever the last answer
// path ends.
struct PendingCall {
  GObjectPtr<WebKitUserMessage> message;
  UniqueFd file;
  PendingCall(WebKitUserMessage* m, UniqueFd f) : message(adopt_ref(m)), file(std::move(f)) {}
  ~PendingCall() {
    // The last owner may be a Responder on another thread, so the reference is moved into a
    // closure and dropped where that runs, not here.
    invoke_once([m = std::move(message)]() mutable { m.reset(); });
  }
};

Result<std::map<std::string, std::string>> decode_headers(const char* text) {
  std::string_view json(text);
  // Checked before parsing, so a deeply nested text is turned away before a tree is built from it.
  if (nests_deeper_than(json, 1)) return fail("the call's headers are not a flat object");
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // fails the next check too.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return fail("the call's headers are not an object");
  std::map<std::string, std::string> headers;
  for (auto& [name, value] : parsed.items()) {
    if (!value.is_string()) return fail("the call's header " + name + " is not a text");
    std::string key = name;
    // Names are stored in lower case, so "X-Id" and "x-id" share one entry and the one visited
    // later wins. The unsigned char parameter keeps bytes above 127 from reaching tolower as
    // negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[key] = value.get<std::string>();
  }
  return headers;
}

// The page's file: only shared memory (a file that takes seals) is read or
// written, never a file of the disk handed over in its place.
Result<UniqueFd> shared_memory_of(WebKitUserMessage* message) {
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (!files || g_unix_fd_list_get_length(files) != 1) return fail("the call carries no shared memory");
  // The list hands out a duplicate, so this descriptor is closed independently of the one the
  // message keeps.
  UniqueFd fd(g_unix_fd_list_get(files, 0, nullptr));
  if (!fd || fcntl(fd.get(), F_GET_SEALS) < 0) return fail("the call carries no shared memory");
  return fd;
}

Result<std::vector<unsigned char>> read_body(int fd, std::uint64_t size) {
  struct stat st {};
  // The claimed size is held against the file's real length before the buffer is allocated, so a
  // false claim cannot ask for more memory than the file is long.
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size) return fail("the call's body is cut short");
  std::vector<unsigned char> body(size);
  if (size > 0 && !bridge::read_all_at(fd, body.data(), size))
    return fail(std::string("the call's body could not be read: ") + std::strerror(errno));
  return body;
}

}  // namespace

std::string default_web_extensions_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  // For a program at /opt/app/bin/prog this tries /opt/app/bin/web-extensions, then
  // /opt/app/web-extensions. If neither holds the extension the first path is still returned, so a
  // caller must be ready for the file to be absent, as load_page_bridge is.
  for (const auto& candidate : {dir / "web-extensions", dir.parent_path() / "web-extensions"})
    if (std::filesystem::is_regular_file(candidate / bridge::kExtensionFile, ec)) return candidate;
  return dir / "web-extensions";
}

bool load_page_bridge(WebKitWebContext* context, const std::string& folder, std::string_view own_origin) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(folder) / bridge::kExtensionFile, ec)) {
    std::fprintf(stderr, "page bridge: no %s in %s; pages call through the custom scheme\n", bridge::kExtensionFile,
                 folder.c_str());
    return false;
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(bridge::kInitType, std::string(own_origin).c_str()));
  return true;
}

bool is_page_call(WebKitUserMessage* message) {
  return g_strcmp0(webkit_user_message_get_name(message), bridge::kCallMessage) == 0;
}

void refuse_page_call(WebKitUserMessage* message, std::string_view error) {
  send_reply(message, ReplyKind::Error, std::string(error), 0);
}

void receive_page_call(WebKitUserMessage* message, std::string window_label,
                       const std::function<void(Invocation, Responder)>& handle) {
  GVariant* params = webkit_user_message_get_parameters(message);
  // The type has to match before g_variant_get below, which takes its format on faith and would
  // fill the variables wrongly otherwise.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kCallType)))
    return refuse_page_call(message, "the call was not understood");
  const char *command = nullptr, *json = nullptr, *header_text = nullptr;
  gboolean raw = FALSE;
  guint64 size = 0;
  // The "&s" texts are borrowed from the message's parameters, not copied, so whatever outlives
  // this call must be copied out, as the Invocation's fields are.
  g_variant_get(params, "(&sb&s&st)", &command, &raw, &json, &header_text, &size);

  // A JSON call needs the file as well, because its reply may be raw bytes and those are written
  // into it.
  auto file = shared_memory_of(message);
  if (!file) return refuse_page_call(message, file.error());
  auto headers = decode_headers(header_text);
  if (!headers) return refuse_page_call(message, headers.error());

  Invocation inv;
  inv.command = command;
  inv.window_label = std::move(window_label);
  inv.headers = std::move(*headers);
  inv.raw = raw;
  // Set after the page's headers are moved in, so it replaces any content type the page sent and
  // always agrees with `raw`.
  inv.headers["content-type"] = raw ? "application/octet-stream" : "application/json";
  if (raw) {
    // The body is copied out before the handler runs, since a raw reply later overwrites the same
    // file from its start.
    auto body = read_body(file->get(), size);
    if (!body) return refuse_page_call(message, body.error());
    inv.body = std::move(*body);
  } else {
    std::string_view text(json);
    inv.body.assign(text.begin(), text.end());
  }

  // Created only once every refusal is behind; from here on the Responder is what answers the
  // message.
  auto call = std::make_shared<PendingCall>(message, std::move(*file));
  Responder responder([call](Reply reply) {
    // A raw reply goes into the page's file here, on the answering thread, so
    // the main thread only sends the message.
    std::uint64_t size = 0;
    if (reply.kind == Reply::Kind::Bytes) {
      const auto bytes = reply.byte_view();
      if (bridge::write_all_at(call->file.get(), bytes.data(), bytes.size())) {
        size = bytes.size();
      } else {
        // A failed write turns the reply into an error with size 0. The errno text is taken at
        // once, before freeing the buffers could change it.
        reply.kind = Reply::Kind::Error;
        reply.text = std::string("the reply could not be handed over: ") + std::strerror(errno);
      }
      // Swapping with an empty vector gives the memory back now, where clear() would keep the
      // capacity. Both this and the keeper go only after the write, which reads through the view.
      std::vector<unsigned char>().swap(reply.bytes);
      reply.keeper.reset();
    }
    // Worked out after the write, which may have changed the kind. A written 3-byte reply goes out
    // as Bytes with size 3, a failed one as Error with size 0.
    const ReplyKind kind = reply.kind == Reply::Kind::Json    ? ReplyKind::Json
                           : reply.kind == Reply::Kind::Bytes ? ReplyKind::Bytes
                                                              : ReplyKind::Error;
    invoke_once(
        [call, kind, text = std::move(reply.text), size] { send_reply(call->message.get(), kind, text, size); });
  });
  handle(std::move(inv), std::move(responder));
}

namespace {

// Whether `script` gives true in the page of `view`, read as a script value.
void evaluate_directly(WebKitWebView* view, const std::string& script, std::function<void(bool)> answer) {
  // With nobody waiting, no callback is given and so no script value is read in this process.
  if (!answer) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  auto [callback, data] = async_once([answer = std::move(answer)](GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
    GErrorPtr failed(error);
    // Only a real boolean true counts: a failed script, the number 1 or a non-empty string all
    // give false.
    const bool yes = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    value.reset();
    failed.reset();
    answer(yes);
  });
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, callback, data);
}

}  // namespace

void run_in_page(WebKitWebView* view, const std::string& script, std::function<void(bool)> answer) {
  // A message carries UTF-8 text only.
  if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr))
    return evaluate_directly(view, script, std::move(answer));
  // The callback keeps its own copy of the script, because the caller's may be gone by the time
  // the fallback needs it.
  auto [callback, data] =
      async_once([answer = std::move(answer), script](GObject* source, GAsyncResult* result) mutable {
        GError* error = nullptr;
        GObjectPtr<WebKitUserMessage> reply(
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
        GErrorPtr failed(error);
        // Read before the error is released below. Only this error leads to direct evaluation;
        // after any other failure the script is not run again and the answer is false.
        const bool unhandled =
            g_error_matches(failed.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
        GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
        gboolean yes = FALSE;
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kEvalReplyType)))
          g_variant_get(params, bridge::kEvalReplyType, &yes);
        reply.reset();
        failed.reset();
        if (unhandled) return evaluate_directly(WEBKIT_WEB_VIEW(source), script, std::move(answer));
        if (answer) answer(yes);
      });
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(bridge::kEvalMessage, g_variant_new(bridge::kEvalType, script.c_str())), nullptr,
      callback, data);
}

}  // namespace kv::shell::gtk
