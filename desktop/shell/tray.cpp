/*
 * Builds the tray indicator with its menu once and then changes the labels of two of its lines.
 * The widgets and callbacks live in one process-wide `Tray`, which the menu's signal handlers read
 * at the moment of a click. `buildTray` has to come first: until then the other functions do
 * nothing, and `trayHostPresent` answers false.
 */
#include "desktop/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/i18n/i18n.h"
#include "platform/instance/node_info.h"

namespace varnel::desktop {
namespace {

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* update = nullptr;
  std::function<void()> open;
  std::function<void()> quit;
};

Tray& tray() {
  static Tray* state = new Tray();  // for the life of the process
  return *state;
}

// Appends a line to `menu` and returns it. The text is copied into a `std::string` because GTK
// needs a terminating zero, which a `string_view` doesn't promise.
GtkWidget* item(GtkWidget* menu, std::string_view text, bool sensitive) {
  GtkWidget* entry = gtk_menu_item_new_with_label(std::string(text).c_str());
  gtk_widget_set_sensitive(entry, sensitive);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  return entry;
}

}  // namespace

void buildTray(bool english, std::function<void()> open, std::function<void()> quit) {
  Tray& state = tray();
  // A second call changes nothing; its callbacks are dropped and the first ones stay.
  if (state.indicator) return;
  state.open = std::move(open);
  state.quit = std::move(quit);
  const TrayTexts& texts = trayTexts(english);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* openItem = item(menu, texts.open, true);
  // The `+` turns the captureless lambda into a plain function pointer, which `G_CALLBACK` can
  // cast. Without captures it reaches the callback through `tray()`.
  g_signal_connect(openItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { tray().open(); }),
                   nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  state.status = item(menu, texts.checking, false);
  // Choosing the update line only opens the main window, whose banner starts an install.
  state.update = item(menu, "Varnel Code " + std::string(platform::NodeInfo::version), false);
  g_signal_connect(state.update, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer) { tray().open(); }), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  g_signal_connect(item(menu, texts.quit, true), "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer) { tray().quit(); }), nullptr);
  // GTK widgets start hidden, so without this the menu would have no visible lines.
  gtk_widget_show_all(menu);

  state.indicator = app_indicator_new("varnel-desktop", "utilities-terminal",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(state.indicator, "Varnel Code");
  app_indicator_set_menu(state.indicator, GTK_MENU(menu));
  // The middle click activates this menu item, so it takes the same path as choosing "open".
  app_indicator_set_secondary_activate_target(state.indicator, openItem);
  // A new indicator is passive, which hosts don't show; it appears only once it is active.
  app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void setTrayStatus(const std::string& text) {
  if (tray().status) gtk_menu_item_set_label(GTK_MENU_ITEM(tray().status), text.c_str());
}

void announceTrayUpdate(const std::string& itemText, const std::string& tooltip) {
  Tray& state = tray();
  if (!state.update) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(state.update), itemText.c_str());
  gtk_widget_set_sensitive(state.update, TRUE);
  // An indicator has no tooltip of its own; hosts show its title there.
  app_indicator_set_title(state.indicator, tooltip.c_str());
}

bool trayHostPresent() {
  if (!tray().indicator) return false;
  // It has to be a `gboolean`: `g_object_get` writes an int-sized value through the pointer, which
  // would overrun a C++ `bool`.
  gboolean connected = FALSE;
  g_object_get(tray().indicator, "connected", &connected, nullptr);
  return connected;
}

}  // namespace varnel::desktop
