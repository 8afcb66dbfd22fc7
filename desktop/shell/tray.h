#pragma once
// The tray item (a StatusNotifierItem by libayatana-appindicator3) and its menu: "open",
// the node's status line (never choosable; the watchdog's texts), the version line
// "Varnel Code <version>" (not choosable until an update is announced: then it reads the
// offer and opens the main window), "quit". A middle click on the item opens the main window
// too; which button shows the menu is the tray host's choice (StatusNotifierItem hosts show
// an indicator's menu on the left button).
//
// `trayHostPresent`: whether a tray host (a StatusNotifierWatcher) holds the item now. Where
// there is none, nobody could bring back a hidden window: the main window is then iconified
// instead of hidden.
//
// Threading contract: UI thread only (the watchdog posts its texts there).

#include <functional>
#include <string>

namespace varnel::desktop {

void buildTray(bool english, std::function<void()> open, std::function<void()> quit);
void setTrayStatus(const std::string& text);
// The update line's text, made choosable.
void announceTrayUpdate(const std::string& itemText, const std::string& tooltip);
bool trayHostPresent();

}  // namespace varnel::desktop
