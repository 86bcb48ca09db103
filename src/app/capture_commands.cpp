/*
 * Hands the overlay's and settings page's calls to the capture code: starting and cancelling reply
 * null at once, while finishing builds a drag selection from the page's numbers and replies the
 * outcome as JSON.
 */
#include "app/capture_commands.h"

#include "capture/capture_end.h"
#include "capture/capture_start.h"
#include "capture/finish_capture.h"

namespace kv::app {

void start_capture_cmd(CommandCall& call) {
  capture::start_capture(*call.app);
  call.reply.resolve(nullptr);
}

void cancel_capture(CommandCall& call) {
  capture::end_capture(*call.app);
  call.reply.resolve(nullptr);
}

void finish_capture(CommandCall& call) {
  auto x = call.f64_arg("x"), y = call.f64_arg("y"), w = call.f64_arg("w"), h = call.f64_arg("h");
  auto vw = call.f64_arg("vw"), vh = call.f64_arg("vh");
  for (const auto* a : {&x, &y, &w, &h, &vw, &vh})
    if (!*a) return call.reply.reject(a->error());
  capture::DragSelection sel{*x, *y, *w, *h, {}};
  // The capture number is optional: when it is missing, negative or fractional, sel.capture keeps
  // its default and the call goes on.
  if (auto shown = call.json_arg("capture"); shown && shown->is_number_unsigned())
    sel.capture = shown->get<std::uint64_t>();
  auto result = capture::finish_capture(*call.app, call.window_label(), sel);
  if (!result) return call.reply.reject(result.error());
  call.reply.resolve_json_text(capture::capture_result_json(*result));
}

}  // namespace kv::app
