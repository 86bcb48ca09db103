// Loaded by WebKit into every web process of the program. Gives the program's
// own pages (and no others) one function that hands a command call to the
// web view showing them; raw bodies and raw replies go through a
// shared-memory file instead of the custom-scheme pipeline, which reads large
// bodies in small pieces.
//
// Mapped memory is never handed to JavaScript as an ArrayBuffer (the engine
// refuses foreign memory): a reply is read into an ArrayBuffer that
// JavaScript allocated.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "platform/linux/glib_closures.h"
#include "shell/gtk/page_bridge_protocol.h"

namespace {

using namespace kv::shell::bridge;
using kv::glib::connect_function;
using kv::glib::guarded;

WebKitWebExtension* the_extension = nullptr;
std::string own_prefix;  // "{origin}/": what a page's address starts with when it is ours

// Where a page keeps the script context of the program's document in its
// main frame, while it shows one.
constexpr const char* kOwnContextKey = "korvendal-own-context";

// Files of finished calls, kept with their pages of memory in place: filling
// a kept file is a plain copy, filling a new one takes fresh memory first.
constexpr std::size_t kKeptFiles = 2;
constexpr off_t kLargestKept = off_t{256} << 20;
std::vector<kv::UniqueFd> kept_files;

kv::UniqueFd take_file() {
  if (!kept_files.empty()) {
    kv::UniqueFd fd = std::move(kept_files.back());
    kept_files.pop_back();
    return fd;
  }
  return kv::UniqueFd(memfd_create("korvendal-page-call", MFD_CLOEXEC));
}

void keep_file(kv::UniqueFd fd) {
  struct stat st {};
  if (!fd || kept_files.size() >= kKeptFiles || fstat(fd.get(), &st) != 0 || st.st_size > kLargestKept) return;
  kept_files.push_back(std::move(fd));
}

bool is_own_address(const char* uri) {
  return uri && std::string_view(uri).starts_with(own_prefix);
}

template <typename T>
using Ref = kv::glib::GObjectPtr<T>;

struct PendingCall {
  Ref<JSCValue> done;
  kv::UniqueFd file;
};

void answer(PendingCall& call, ReplyKind kind, JSCValue* value) {
  JSCContext* context = jsc_value_get_context(call.done.get());
  Ref<JSCValue> result(jsc_value_function_call(call.done.get(), G_TYPE_UINT, static_cast<guint>(kind), JSC_TYPE_VALUE,
                                               value, G_TYPE_NONE));
  jsc_context_clear_exception(context);
}

void answer_text(PendingCall& call, ReplyKind kind, const char* text) {
  Ref<JSCValue> value(jsc_value_new_string(jsc_value_get_context(call.done.get()), text));
  answer(call, kind, value.get());
}

// The raw reply, read into an ArrayBuffer of the page's own.
void answer_bytes(PendingCall& call, guint64 size) {
  JSCContext* context = jsc_value_get_context(call.done.get());
  struct stat st {};
  if (fstat(call.file.get(), &st) != 0 || static_cast<guint64>(st.st_size) < size)
    return answer_text(call, ReplyKind::Error, "the reply was cut short");
  Ref<JSCValue> constructor(jsc_context_get_value(context, "ArrayBuffer"));
  Ref<JSCValue> buffer(
      jsc_value_constructor_call(constructor.get(), G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE));
  if (jsc_context_get_exception(context) || !buffer || !jsc_value_is_array_buffer(buffer.get())) {
    jsc_context_clear_exception(context);
    return answer_text(call, ReplyKind::Error, "no memory for the reply");
  }
  gsize length = 0;
  void* data = jsc_value_array_buffer_get_data(buffer.get(), &length);
  if (length != size) return answer_text(call, ReplyKind::Error, "no memory for the reply");
  // A new buffer's pages are taken at their first write; taking them all in
  // one call first is cheaper than a fault for each. Where the kernel cannot,
  // the read takes them as before.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  if (size > 0 && !read_all_at(call.file.get(), data, size))
    return answer_text(call, ReplyKind::Error, "the reply could not be read");
  answer(call, ReplyKind::Bytes, buffer.get());
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  Ref<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  kv::glib::GErrorPtr failed(error);
  if (!reply) {
    std::string text = std::string("the window did not answer: ") + (failed ? failed->message : "no reply");
    failed.reset();
    return answer_text(*call, ReplyKind::Error, text.c_str());
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (g_strcmp0(webkit_user_message_get_name(reply.get()), kReplyMessage) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(kReplyType)))
    return answer_text(*call, ReplyKind::Error, "the window's answer was not understood");
  guint32 kind = 0;
  const char* text = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(u&st)", &kind, &text, &size);
  if (kind == static_cast<guint32>(ReplyKind::Bytes))
    answer_bytes(*call, size);
  else
    answer_text(*call, kind == static_cast<guint32>(ReplyKind::Json) ? ReplyKind::Json : ReplyKind::Error, text);
  keep_file(std::move(call->file));
}

WebKitWebPage* calling_page(gpointer page_id) {
  return the_extension ? webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
}

// __kvPageCall(command, headersJson, body, done)
void page_call(GPtrArray* args, gpointer page_id) {
  JSCContext* context = jsc_context_get_current();
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  if (args->len != 4 || !jsc_value_is_string(arg(0)) || !jsc_value_is_string(arg(1)) ||
      !(jsc_value_is_string(arg(2)) || jsc_value_is_typed_array(arg(2))) || !jsc_value_is_function(arg(3)))
    return jsc_context_throw(context, "page call: (command, headers, body, done) expected");
  WebKitWebPage* page = calling_page(page_id);
  if (!page || !is_own_address(webkit_web_page_get_uri(page)))
    return jsc_context_throw(context, "page call: not a page of this program");

  auto call = std::make_unique<PendingCall>();
  call->done = kv::glib::adopt_ref(arg(3));
  call->file = take_file();
  if (!call->file) return jsc_context_throw(context, "page call: no shared memory for the call");

  const bool raw = jsc_value_is_typed_array(arg(2));
  guint64 size = 0;
  if (raw) {
    gsize elements = 0;
    const void* data = jsc_value_typed_array_get_data(arg(2), &elements);
    size = jsc_value_typed_array_get_size(arg(2));
    if (size > 0 && !write_all_at(call->file.get(), data, size))
      return jsc_context_throw(context, (std::string("page call: ") + std::strerror(errno)).c_str());
  }
  g_autofree char* command = jsc_value_to_string(arg(0));
  g_autofree char* headers = jsc_value_to_string(arg(1));
  g_autofree char* json = raw ? g_strdup("") : jsc_value_to_string(arg(2));

  Ref<GUnixFDList> files(g_unix_fd_list_new());
  if (g_unix_fd_list_append(files.get(), call->file.get(), nullptr) < 0)
    return jsc_context_throw(context, "page call: the shared memory could not be passed on");
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kCallMessage, g_variant_new(kCallType, command, raw, json, headers, size), files.get());
  webkit_web_page_send_message_to_view(page, message, nullptr, guarded<on_reply>, call.release());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  if (!is_own_address(webkit_frame_get_uri(frame))) {
    g_object_set_data(G_OBJECT(page), kOwnContextKey, nullptr);
    return;
  }
  Ref<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  g_object_set_data_full(G_OBJECT(page), kOwnContextKey, g_object_ref(context.get()), g_object_unref);
  Ref<JSCValue> global(jsc_context_get_global_object(context.get()));
  Ref<JSCValue> function(jsc_value_new_function_variadic(context.get(), kPageFunction, G_CALLBACK(guarded<page_call>),
                                                         GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
                                                         G_TYPE_NONE));
  // Neither writable, enumerable nor configurable: the page API takes it as it is.
  jsc_value_object_define_property_data(global.get(), kPageFunction, JSCValuePropertyFlags(0), function.get());
}

// A yes-or-no script from the page's own web view, run in the main world of
// the document it shows; a page that shows none of the program's answers no.
gboolean on_view_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEvalMessage) != 0) return FALSE;
  bool yes = false;
  GVariant* params = webkit_user_message_get_parameters(message);
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kOwnContextKey));
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(kEvalType)) && context &&
      is_own_address(webkit_web_page_get_uri(page))) {
    const char* script = nullptr;
    g_variant_get(params, "(&s)", &script);
    Ref<JSCValue> value(jsc_context_evaluate(context, script, -1));
    yes = !jsc_context_get_exception(context) && value && jsc_value_is_boolean(value.get()) &&
          jsc_value_to_boolean(value.get());
    jsc_context_clear_exception(context);
  }
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(kEvalReplyMessage, g_variant_new(kEvalReplyType, yes)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  connect_function<on_view_message>(page, "user-message-received", nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* init = const_cast<GVariant*>(user_data);
  if (!init || !g_variant_is_of_type(init, G_VARIANT_TYPE(kInitType))) return;  // serves nobody
  const char* origin = nullptr;
  g_variant_get(init, "(&s)", &origin);
  if (!origin || !*origin) return;
  own_prefix = std::string(origin) + "/";
  the_extension = extension;
  connect_function<on_window_object_cleared>(webkit_script_world_get_default(), "window-object-cleared", nullptr);
  connect_function<on_page_created>(extension, "page-created", nullptr);
}
