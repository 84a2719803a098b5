/*
 * Shows one tray icon with a menu through the app indicator library, behind the TrayBackend
 * interface. create_icon writes the image to a file, makes the indicator and its menu, and has to
 * succeed before set_menu, set_tooltip or set_image accept the icon's id. Menu contents pass
 * through fill, which turns rows into GTK items; a click travels back from an item to the stored
 * on_menu_ callback with the row's id. The free functions at the end build the tray and read its
 * state back through a TrayBackend reference.
 */
#include "shell/platform/gtk/gtk_tray.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/util/whole_file.hpp"

namespace velquarin_desktop_lib::platform::gtk {
namespace {

class IndicatorTray final : public TrayBackend {
 public:
  explicit IndicatorTray(std::string icon_dir) : dir_(std::move(icon_dir)) {}
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;
  // The indicator goes before the menu it was given. Destroying the menu tears down its items and
  // their Click records; the unref then drops the reference that g_object_ref_sink took.
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    if (!menu_) return out;
    // GTK returns a fresh list of borrowed widgets, so the list is freed below but the items are
    // not.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = items; it != nullptr; it = it->next) {
      GtkWidget* item = GTK_WIDGET(it->data);
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out.emplace_back("-");
        continue;
      }
      // The widget name is the row id that fill stored: an enabled row "tray:open" labelled "Open"
      // gives "tray:open|Open|1".
      out.push_back(std::string(gtk_widget_get_name(item)) + "|" + gtk_menu_item_get_label(GTK_MENU_ITEM(item)) +
                    "|" + (gtk_widget_get_sensitive(item) ? "1" : "0"));
    }
    g_list_free(items);
    return out;
  }
  std::string title() const { return indicator_ ? app_indicator_get_title(indicator_) : ""; }
  std::string icon_description() const {
    const char* text = indicator_ ? app_indicator_get_icon_desc(indicator_) : nullptr;
    return text ? text : "";
  }

  bool has_icon(std::string_view id) override { return indicator_ && id == id_; }

  // Nothing to prepare: create_icon and set_menu build the items from the rows they are given.
  bool build_menu(const TrayMenu&) override { return true; }

  bool create_icon(TrayIconSpec spec) override {
    if (indicator_) return false;
    // The file comes first, so a failed write leaves no indicator behind and a later create_icon
    // can still succeed.
    const std::string file = image_file(spec.image);
    if (file.empty()) return false;
    indicator_ = app_indicator_new(spec.id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return false;
    id_ = spec.id;
    icon_file_ = file;
    // A screen reader names the icon by what the tooltip says of the state, in the UI language.
    app_indicator_set_icon_full(indicator_, file.c_str(), spec.tooltip.c_str());
    on_menu_ = std::move(spec.on_menu);
    // The indicator opens its menu on whichever button the tray host chooses; it reports no icon events.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    // One menu for the indicator's whole life, refilled on each render: replacing the menu under the indicator
    // leaves its menu exporter pointing at a destroyed widget.
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    fill(spec.menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return true;
  }

  // Replaces the rows inside the existing menu widget; the indicator keeps the same GtkMenu.
  bool set_menu(std::string_view id, const TrayMenu& menu) override {
    if (!has_icon(id)) return false;
    fill(menu);
    return true;
  }

  bool set_tooltip(std::string_view id, std::string_view text) override {
    if (!has_icon(id)) return false;
    const std::string title(text);
    app_indicator_set_title(indicator_, title.c_str());
    // The call sets image and description together, so the current file is passed again to change
    // only the text.
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), title.c_str());
    return true;
  }

  bool set_image(std::string_view id, const TrayImage& image) override {
    if (!has_icon(id)) return false;
    const std::string file = image_file(image);
    if (file.empty()) return false;
    icon_file_ = file;
    // The title holds the latest tooltip, so the new image keeps the current description.
    app_indicator_set_icon_full(indicator_, file.c_str(), app_indicator_get_title(indicator_));
    return true;
  }

 private:
  // What one menu item needs to report its click. The tray pointer is borrowed; the record is
  // freed with the item's signal connection.
  struct Click {
    IndicatorTray* tray;
    std::string id;
  };

  // The image's file, written the first time; empty when it cannot be written.
  std::string image_file(const TrayImage& image) {
    const std::filesystem::path file = std::filesystem::path(dir_) / ("velquarin-tray-" + std::string(image.name) + ".png");
    // Known by path alone: a second image with the same name reuses the first one's file, so a
    // name must stand for fixed bytes.
    if (written_.contains(file.string())) return file.string();
    std::error_code ec;
    // The error code is not examined; the result of the write below decides.
    std::filesystem::create_directories(dir_, ec);
    const std::string_view png(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    if (!desktop_core::util::whole_file::write(file, png)) return {};
    // Recorded only after a successful write, so a failed one is tried again next time.
    written_.insert(file.string());
    return file.string();
  }

  void fill(const TrayMenu& menu) {
    GList* old_items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = old_items; it != nullptr; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(old_items);
    for (const TrayRow& row : menu) {
      GtkWidget* item = row.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(row.label.c_str());
      gtk_widget_set_sensitive(item, row.enabled ? TRUE : FALSE);
      if (!row.separator) {
        gtk_widget_set_name(item, row.id.c_str());
        // The connection owns the Click and deletes it when the handler goes. The callback is
        // looked up at click time, through the tray.
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* click = static_cast<Click*>(data);
              if (click->tray->on_menu_) click->tray->on_menu_(click->id);
            }),
            new Click{this, row.id}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
            GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    // New GTK 3 widgets start hidden, so this is needed after each refill.
    gtk_widget_show_all(menu_);
  }

  std::string dir_;
  std::string id_;
  std::string icon_file_;  // the image the indicator shows
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(std::string_view)> on_menu_;
  std::set<std::string> written_;
};

}  // namespace

std::unique_ptr<TrayBackend> indicator_tray(std::string icon_dir) {
  return std::make_unique<IndicatorTray>(std::move(icon_dir));
}

std::vector<std::string> indicator_menu_rows(TrayBackend& tray) {
  // Another kind of backend makes the cast null and gives an empty result.
  const auto* indicator = dynamic_cast<const IndicatorTray*>(&tray);
  return indicator ? indicator->rows() : std::vector<std::string>{};
}

std::string indicator_icon_description(TrayBackend& tray) {
  const auto* indicator = dynamic_cast<const IndicatorTray*>(&tray);
  return indicator ? indicator->icon_description() : std::string();
}

std::string default_icon_dir() {
  const char* runtime = g_get_user_runtime_dir();
  // The process id keeps running instances apart: with /run/user/1000 and pid 4242 the folder is
  // /run/user/1000/velquarin-tray-4242.
  return (std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / ("velquarin-tray-" + std::to_string(::getpid())))
      .string();
}

}  // namespace velquarin_desktop_lib::platform::gtk
