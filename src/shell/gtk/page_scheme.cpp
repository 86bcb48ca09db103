// The page scheme (the embedded pages, served from the page table) and the
// page-call scheme: a call's request, its body, the caller's permission, and
// the reply that finishes the request on the main thread.
#include "config/page_serving.h"
#include "shell/gtk/shell_impl.h"

namespace kv::shell::gtk {

namespace {

// Keeps a scheme request alive until its answer; the reference is always
// dropped on the main thread.
struct RequestRef {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::weak_ptr<GtkShell::Impl> impl;
  // The weak pointer lets a late reply find out that the shell is gone, without the request
  // keeping the shell alive.
  RequestRef(WebKitURISchemeRequest* r, std::weak_ptr<GtkShell::Impl> i) : request(adopt_ref(r)), impl(std::move(i)) {}
  ~RequestRef() {
    auto i = impl.lock();
    // Off the main thread the reference moves into an idle task, so the member left behind is
    // empty and its own destructor releases nothing here. On the main thread the member simply
    // drops it.
    if (i && !i->on_main()) idle_once([r = std::move(request)]() mutable { r.reset(); });
  }
};

// Answers the request with all of `bytes` as the body. The stream takes its own reference to them,
// so callers may drop theirs as soon as this returns.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, GBytes* bytes,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given here replace the response's own, so the type goes in too.
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  // The response takes ownership of `h`, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Bytes that own the container holding them.
template <typename Container>
GBytes* bytes_holding(Container data) {
  // The container moves to the heap before its data pointer is taken: a short string keeps its
  // characters inside the object itself, so the pointer holds only while that very object stays
  // put. The free function deletes it with the last reference to the bytes.
  auto* owned = new Container(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Container*>(p); }, owned);
}

// Pages and page calls use different schemes, so to WebKit each call is cross-origin and the page
// can read an answer only with these headers. Errors and the preflight answer carry them too.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kLocalOrigin)},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Allow-Methods", "POST"},
          {"Cache-Control", "no-store"}};
}

// Consumes the reply: its text or bytes are moved out, not copied. An error goes out as status 400
// with its message as plain text, the other kinds as 200.
void send_reply(WebKitURISchemeRequest* request, Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::Json: {
      GBytesPtr b(bytes_holding(std::move(reply.text)));
      finish(request, 200, "application/json", b.get(), cors_headers());
      break;
    }
    case Reply::Kind::Bytes: {
      // With a keeper, the bytes point straight at the memory it holds and nothing is copied; a
      // heap-allocated shared pointer keeps that memory alive until WebKit has finished with the
      // bytes. Without one, the reply's own vector is moved in.
      GBytesPtr b(reply.keeper ? g_bytes_new_with_free_func(
                                     reply.kept.data(), reply.kept.size(),
                                     [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); },
                                     new std::shared_ptr<const void>(std::move(reply.keeper)))
                               : bytes_holding(std::move(reply.bytes)));
      finish(request, 200, "application/octet-stream", b.get(), cors_headers());
      break;
    }
    case Reply::Kind::Error: {
      GBytesPtr b(bytes_holding(std::move(reply.text)));
      finish(request, 400, "text/plain; charset=utf-8", b.get(), cors_headers());
      break;
    }
  }
}

std::vector<unsigned char> read_body(WebKitURISchemeRequest* request) {
  std::vector<unsigned char> body;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::size_t used = 0;
  body.resize(64 * 1024);
  while (true) {
    // Keeps at least 64 KB free for each read. The first read has exactly that; if it brings
    // 10,000 bytes, 55,536 are left, so the buffer doubles to 128 KB before the next.
    if (body.size() - used < 64 * 1024) body.resize(body.size() * 2);
    gssize n = g_input_stream_read(stream.get(), body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, so the body's size is the number of bytes read.
  body.resize(used);
  return body;
}

}  // namespace

void GtkShell::Impl::serve_page_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = config::serve_page(*ctx.pages, ctx.config.content_security_policy.value_or(""), path ? path : "/");
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-store"}};
  // The header is sent only when the page table returns a policy for this page.
  if (r.content_security_policy) headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
  GBytesPtr b(bytes_holding(std::move(r.body)));
  finish(request, 200, r.content_type, b.get(), headers);
}

void GtkShell::Impl::serve_ipc_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A preflight only asks whether the call may be made, so it is answered before the window is
  // looked up and runs no command.
  if (method && std::string_view(method) == "OPTIONS") {
    GBytesPtr b(g_bytes_new(nullptr, 0));
    finish(request, 204, "text/plain", b.get(), cors_headers());
    return;
  }
  // For refusals before the responder exists; WebKit calls this on the main thread, so the request
  // can be finished directly.
  auto reply_now = [request](std::string error) { send_reply(request, {Reply::Kind::Error, std::move(error), {}}); };

  // The caller is the web view that made the request, never a label it names.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto it = by_view.find(view);
  if (it == by_view.end()) return reply_now("the calling window is unknown");
  WindowData& w = *it->second;
  const bool local_page = shows_local_page(view);

  Invocation inv;
  const char* path = webkit_uri_scheme_request_get_path(request);
  // One leading slash is dropped and the rest decoded, so "/a%7Cb" names the command "a|b". A null
  // path gives an empty name.
  inv.command = config::percent_decode(path && path[0] == '/' ? path + 1 : (path ? path : ""));
  inv.window_label = w.label;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          std::string key(name);
          // Header names ignore case, so they are stored in lower case for lookups such as
          // "content-type" below. When a name repeats, the last value stays.
          std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
          (*static_cast<std::map<std::string, std::string>*>(data))[key] = value;
        },
        &inv.headers);
  }
  // A missing header reads as an empty string, hence not raw. Matching the start also accepts a
  // type followed by parameters.
  inv.raw = inv.headers["content-type"].starts_with("application/octet-stream");
  inv.body = read_body(request);

  // Shared by the responder and the task it posts, so the request lives until the last of them is
  // gone, however late the handler answers.
  auto ref = std::make_shared<RequestRef>(request, weak_from_this());
  Responder responder([ref, weak = weak_from_this()](Reply reply) {
    auto impl = weak.lock();
    if (!impl) return;
    // A reply given on the main thread is sent at once, inside this call; one from another thread
    // waits for an idle turn of the main loop.
    impl->post([ref, reply = std::move(reply)]() mutable { send_reply(ref->request.get(), std::move(reply)); });
  });
  handle_page_call(w, std::move(inv), local_page, std::move(responder));
}

void GtkShell::Impl::handle_page_call(WindowData& w, Invocation inv, bool local_page, Responder responder) {
  // Comes before both branches below, so a refused call reaches neither the shell's commands nor
  // the program's handler.
  if (auto allowed = config::check_page_call(ctx.permissions, inv.command, w.label, local_page); !allowed)
    return responder.reject(allowed.error());
  // The shell's commands come first: the program's handler is not asked about a name that counts
  // as one.
  if (config::is_shell_command(inv.command)) return run_shell_command(w, inv, std::move(responder));
  InvokeHandler handler;
  {
    // The handler is copied under the lock and called outside it, so a long-running handler does
    // not block whoever replaces it, and it may itself set a new one.
    std::lock_guard lock(handlers_mutex);
    handler = invoke_handler;
  }
  if (!handler) return responder.reject(command_not_found(inv.command));
  try {
    handler(std::move(inv), std::move(responder));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command failed: %s\n", e.what());
  }
}

namespace {

using WeakImpl = std::weak_ptr<GtkShell::Impl>;

void serve_page(WebKitURISchemeRequest* request, gpointer p) {
  if (auto i = static_cast<WeakImpl*>(p)->lock()) i->serve_page_request(request);
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer p) {
  if (auto i = static_cast<WeakImpl*>(p)->lock()) i->serve_ipc_request(request);
}

}  // namespace

void register_page_schemes(const std::shared_ptr<GtkShell::Impl>& impl) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context.get());
  // Secure keeps WebKit from treating the scheme as mixed content; CORS-enabled lets pages send
  // cross-origin requests to it. The call scheme below needs both, as pages of the other scheme
  // call it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);

  // The context holds a weak pointer because the shell owns the context: a strong one would be a
  // cycle that keeps both alive. Each registration gets its own box, since each deletes the one it
  // was given.
  webkit_web_context_register_uri_scheme(impl->web_context.get(), kPageScheme, guarded<serve_page>, new WeakImpl(impl),
                                         &detail::delete_boxed<WeakImpl>);
  webkit_web_context_register_uri_scheme(impl->web_context.get(), kIpcScheme, guarded<serve_ipc>, new WeakImpl(impl),
                                         &detail::delete_boxed<WeakImpl>);
}

}  // namespace kv::shell::gtk
