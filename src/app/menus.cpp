/*
 * Builds the application menu bar and the status-bar menu, and keeps the text of their update
 * items in step with the update status. A small builder chains the entries and turns the first
 * failure into the result of the whole menu. Update items take their starting text from a shared
 * UpdateMenuItems and register their ids there. Update events, or direct calls to
 * relabel_update_items, then change the shared text and push it to each registered id.
 */
#include "app/menus.h"

namespace kv::app {

namespace {

using shell::PredefinedItem;

// Collects entries until the first failure, which is then the result.
class MenuBuilder {
 public:
  // Keeps a reference, so the update items must outlive the builder. Only update_item uses them.
  explicit MenuBuilder(UpdateMenuItems& updates) : updates_(updates) {}
  MenuBuilder& item(std::string_view id, std::string_view text, std::optional<std::string_view> key = std::nullopt) {
    return add(make_menu_item(id, text, key));
  }
  MenuBuilder& update_item(std::string_view id) { return add(make_update_item(id, updates_)); }
  // Cannot fail and does not look at error_. An entry added after a failure is dropped with the
  // rest, because done() returns the error first.
  MenuBuilder& platform(PredefinedItem p) {
    menu_.entries.emplace_back(p);
    return *this;
  }
  MenuBuilder& separator() { return platform(PredefinedItem::Separator); }
  // Moves the menu out, so it is called once, at the end of a chain.
  Result<shell::Menu> done() {
    if (error_) return fail(*error_);
    return std::move(menu_);
  }

 private:
  // Once an error is stored, later items are ignored and the error is not overwritten, so the
  // caller learns of the first failure in chain order.
  MenuBuilder& add(Result<shell::MenuItem> item) {
    if (error_) return *this;
    if (item)
      menu_.entries.emplace_back(std::move(*item));
    else
      error_ = item.error();
    return *this;
  }
  UpdateMenuItems& updates_;
  shell::Menu menu_;
  std::optional<std::string> error_;
};

}  // namespace

// Sets the text only when there is none yet; later calls ignore first_text. The returned reference
// is valid for use only while the caller holds label_mutex_.
std::string& UpdateMenuItems::label(std::string_view first_text) {
  if (!label_) label_ = std::string(first_text);
  return *label_;
}

// Once a status has been shown, an item made later starts with that text instead of the default.
std::string UpdateMenuItems::label_for_new_item() {
  std::lock_guard lock(label_mutex_);
  return label(kCheckForUpdatesText);
}

void UpdateMenuItems::add(std::string id) {
  std::lock_guard lock(items_mutex_);
  items_.push_back(std::move(id));
}

// Compares and stores the new text under the label's lock, then takes the list's lock to update
// the items. Keep the two scopes apart: nesting them would break the lock order that the class
// promises.
void UpdateMenuItems::relabel(shell::App& app, const updates::UpdateStatus& status) {
  std::string text = update_item_text(status);
  {
    std::lock_guard lock(label_mutex_);
    // With no label yet this creates an empty one, which differs from each text update_item_text
    // can give, so the first status always goes on to the items.
    std::string& current = label("");
    // An unchanged text ends here, so repeated events, as during a download, do not touch the menu
    // again.
    if (current == text) return;
    current = text;
  }
  std::lock_guard lock(items_mutex_);
  // The result is ignored, so an id the shell refuses does not keep the remaining items from being
  // updated.
  for (const auto& id : items_) (void)app.set_menu_item_text(id, text);
}

UpdateMenuItems& update_menu_items(shell::App& app) {
  return app.state().at<UpdateMenuItems>();
}

// State "available" with version "1.4.0" gives "Update Available: v1.4.0…". Without a version it
// falls through to the default text, as do "idle" and states not named here.
std::string update_item_text(const updates::UpdateStatus& status) {
  if (status.state == "downloading" || status.state == "installing") return "Installing Update…";
  if (status.state == "available" && status.version) return "Update Available: v" + *status.version + "…";
  return std::string(kCheckForUpdatesText);
}

Result<shell::MenuItem> make_menu_item(std::string_view id, std::string_view text,
                                       std::optional<std::string_view> accelerator) {
  return shell::menu_item(std::string(id), std::string(text), true, accelerator);
}

// The id is registered only after the item was made, so a failed item leaves nothing behind for
// relabel to address.
Result<shell::MenuItem> make_update_item(std::string_view id, UpdateMenuItems& items) {
  auto item = make_menu_item(id, items.label_for_new_item());
  if (item) items.add(item->id);
  return item;
}

void relabel_update_items(shell::App& app, const updates::UpdateStatus& status, UpdateMenuItems& items) {
  items.relabel(app, status);
}

// The listener keeps references to both arguments, so they must live as long as it can be called.
void follow_update_status(shell::App& app, UpdateMenuItems& items) {
  app.listen(std::string(updates::kUpdateStatusEvent), [&app, &items](const nlohmann::json& payload) {
    // The item's text needs only the state and the offered version.
    updates::UpdateStatus status;
    // A missing or non-string field is skipped, leaving the default in status, so a malformed
    // payload cannot throw from the conversion.
    if (auto state = payload.find("state"); state != payload.end() && state->is_string()) status.state = *state;
    if (auto version = payload.find("version"); version != payload.end() && version->is_string())
      status.version = version->get<std::string>();
    items.relabel(app, status);
  });
}

// The ids here must match the branches of on_app_menu_event. Those without a branch, such as
// "m-save" and "m-undo", are forwarded to the focused window. Platform entries carry no id of this
// program and do not pass through that forwarding by name. Each submenu is checked before the next
// is built, so the first failure ends the work and no partial bar is returned.
Result<shell::MenuBar> app_menu(UpdateMenuItems& items) {
  auto korvendal = MenuBuilder(items)
                       .item("m-about", "About Korvendal")
                       .separator()
                       .update_item("m-updates")
                       .separator()
                       .item("m-settings", "Settings…", "Cmd+Comma")
                       .separator()
                       .platform(PredefinedItem::Services)
                       .separator()
                       .platform(PredefinedItem::Hide)
                       .platform(PredefinedItem::HideOthers)
                       .platform(PredefinedItem::ShowAll)
                       .separator()
                       .item("m-quit", "Quit Korvendal", "Cmd+Q")
                       .done();
  if (!korvendal) return fail(korvendal.error());
  auto file = MenuBuilder(items)
                  .item("m-capture", "Capture Region")
                  .item("m-open", "Open Image in Editor…", "Cmd+O")
                  .separator()
                  .item("m-save", "Save", "Cmd+S")
                  .item("m-save-as", "Save As…", "Shift+Cmd+S")
                  .separator()
                  .platform(PredefinedItem::CloseWindow)
                  .done();
  if (!file) return fail(file.error());
  auto edit = MenuBuilder(items)
                  .item("m-undo", "Undo", "Cmd+Z")
                  .item("m-redo", "Redo", "Shift+Cmd+Z")
                  .separator()
                  .platform(PredefinedItem::Cut)
                  .item("m-copy", "Copy", "Cmd+C")
                  .platform(PredefinedItem::Paste)
                  .platform(PredefinedItem::SelectAll)
                  .done();
  if (!edit) return fail(edit.error());
  auto view = MenuBuilder(items)
                  .item("m-zoom-in", "Zoom In", "Cmd+Equal")
                  .item("m-zoom-out", "Zoom Out", "Cmd+Minus")
                  .item("m-zoom-fit", "Fit to Window", "Cmd+Digit0")
                  .item("m-zoom-100", "Actual Size", "Cmd+Digit1")
                  .done();
  if (!view) return fail(view.error());
  auto window = MenuBuilder(items)
                    .platform(PredefinedItem::Minimize)
                    .platform(PredefinedItem::Zoom)
                    .separator()
                    .platform(PredefinedItem::BringAllToFront)
                    .done();
  if (!window) return fail(window.error());
  return shell::MenuBar{{{"Korvendal", std::move(*korvendal)},
                         {"File", std::move(*file)},
                         {"Edit", std::move(*edit)},
                         {"View", std::move(*view)},
                         {"Window", std::move(*window)}}};
}

// These ids lack the "m-" prefix, which keeps on_app_menu_event from acting on them too. They must
// match the names tested in on_tray_menu_event.
Result<shell::Menu> tray_menu(UpdateMenuItems& items) {
  return MenuBuilder(items)
      .item("capture", "Capture Region")
      .item("open-image", "Open Image in Editor…")
      .separator()
      .item("folder", "Open Screenshots Folder")
      .item("settings", "Settings…")
      .update_item("updates")
      .item("about", "About Korvendal")
      .separator()
      .item("quit", "Quit Korvendal")
      .done();
}

}  // namespace kv::app
