#pragma once
// The window shell's half of the page bridge: loads the web-process extension
// that carries page calls over shared memory, and turns each call message a
// web view receives into an Invocation with its Responder.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace kv::shell::gtk {

// The folder beside the program that holds the extension: "web-extensions"
// next to the executable, or next to its folder (tests and benchmarks run
// from folders below the build's top).
std::string default_web_extensions_folder();

// Points the context's web processes at the extension in `folder` and tells it
// which origin is ours. Must run before the context starts its first web
// process. Without the extension the pages keep the custom-scheme road;
// returns false (after saying so on standard error) when it is not there.
bool load_page_bridge(WebKitWebContext* context, const std::string& folder, std::string_view own_origin);

// Whether a message a web view received is a page call.
bool is_page_call(WebKitUserMessage* message);

// Answers a page call with an error text, doing nothing else.
void refuse_page_call(WebKitUserMessage* message, std::string_view error);

// Turns a page call into an Invocation of window `window_label` and hands it
// to `handle` at once, on the calling (main) thread, with the Responder that
// answers the message (from any thread). A malformed call is refused without
// reaching `handle`.
void receive_page_call(WebKitUserMessage* message, std::string window_label,
                       const std::function<void(Invocation, Responder)>& handle);

// Runs `script` in the program's page that `view` shows and tells `answer`,
// when given, whether it gave true. It goes through the extension, which
// answers with a plain value: a script value read in this process would start
// a script engine here that keeps its memory for as long as the program runs.
// A page without the extension runs it the usual way.
void run_in_page(WebKitWebView* view, const std::string& script, std::function<void(bool)> answer = {});

}  // namespace kv::shell::gtk
