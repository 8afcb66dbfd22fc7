#pragma once
// The rules of the app's windows, as plain decisions the GTK shell carries out:
//
// - which addresses are the app's own pages (`isAppUrl`): the waiting page on the app's own
//   scheme, about: pages, blobs of an own page, and the node's web app on http://127.0.0.1
//   or http://localhost at the node's own port (the port of its run.json), nothing else on
//   the loopback: another program's page on 127.0.0.1 is a foreign page;
// - the main window's navigations (`mainNavigation`), its window-open requests
//   (`newWindowRequest`), the agent windows' navigations (`agentNavigation`);
// - the label of an agent window (`agentWindowLabel`);
// - who may call the waiting page's commands (`acceptsPageCommand`);
// - when loading an address must reload (`loadNeedsReload`);
// - what the main window does when the node answers again after an outage (`reconnectOf`).
//
//   AppPages pages{.nodePort = 7780};
//   isAppUrl(*parseUrl("http://127.0.0.1:7780/"), pages)   // true
//   isAppUrl(*parseUrl("http://127.0.0.1:5173/"), pages)   // false: not the node's origin
//
// Threading contract: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/nav/url.h"

namespace varnel::desktop {

// The app's own scheme for its page assets (the waiting page) and its one host.
inline constexpr std::string_view kAppScheme = "varnel-desktop";
inline constexpr std::string_view kAppHost = "app";
// The waiting page's address.
inline constexpr std::string_view kWaitingPageUrl = "varnel-desktop://app/index.html";

// The reserved hosts by which the node's web app asks the app for something.
inline constexpr std::string_view kUpdateHost = "varnel-update.invalid";
inline constexpr std::string_view kNotifyHost = "varnel-notify.invalid";
inline constexpr std::string_view kAppRequestHost = "varnel-app.invalid";

struct AppPages {
  // The node's port as its run.json names it; nothing while it is not known.
  std::optional<std::uint16_t> nodePort;
};

bool isAppUrl(const Url& url, const AppPages& pages);
// The waiting page itself (the app's scheme and host).
bool isWaitingPage(const Url& url);
// The node's web app: http on 127.0.0.1 or localhost at the node's port.
bool isNodeOrigin(const Url& url, const AppPages& pages);

std::optional<std::string> agentWindowLabel(const Url& url);

// What a window does with a navigation or a window-open request.
enum class Navigation {
  Allow,             // the window loads it
  Cancel,            // the page stays where it is; nothing else happens
  OpenInBrowser,     // cancelled here, and the address goes to the default browser
  UpdateRequest,     // cancelled; the node's web app asks for an update (`confirmed` says which)
  NoticeRequest,     // cancelled; the node's web app shows or withdraws notices
  AutostartRequest,  // cancelled; the node's web app reads or sets the start at login
};

struct NavigationDecision {
  Navigation action = Navigation::Cancel;
  bool confirmed = false;  // UpdateRequest: the path was "/confirmed"
};

struct NavigationRequest {
  const Url& target;
  // The address of the page that navigates (the window's current page); nothing before the
  // first load.
  std::optional<Url> source;
  bool userGesture = false;
  // The window's own document navigates (not a frame inside it). A frame's navigation has
  // the window's top address as its source too, so only this tells the two apart.
  bool mainFrame = false;
};

// The main window's navigation guard. Requests on the reserved hosts are always cancelled
// and are honoured only from the main frame of the node's own origin; file: addresses are
// cancelled; own pages load, the waiting page only as the first page or over itself; any other
// address is cancelled and, on a user gesture only, goes to the browser (a page cannot open the
// browser by itself).
NavigationDecision mainNavigation(const NavigationRequest& request, const AppPages& pages);
// The agent windows' guard: no reserved hosts (they are foreign addresses there).
NavigationDecision agentNavigation(const NavigationRequest& request, const AppPages& pages);

enum class NewWindow {
  Deny,            // nothing opens
  DenyAndBrowser,  // nothing opens here; the address goes to the browser
  Popup,           // a plain window of the app's own page
  AgentWindow,     // the agent window `label` (or bring it forward when it is open)
};
struct NewWindowDecision {
  NewWindow action = NewWindow::Deny;
  std::string label;
};
// The main window's window-open requests.
NewWindowDecision newWindowRequest(const NavigationRequest& request, const AppPages& pages);
// Agent windows open no windows: their requests go to the browser (on a user gesture).
NewWindowDecision agentNewWindowRequest(const NavigationRequest& request);

// Whether the waiting page's commands answer a message from a page: only the waiting page
// itself, and only as the window's top document.
bool acceptsPageCommand(std::string_view pageUri, bool topFrame);

// Loading `next` over `current` where the two differ only in their fragment would only
// move within the page; a page that must come again from the node (a node restarted on the
// same port) needs a reload after the load.
bool loadNeedsReload(std::string_view current, std::string_view next);

// When the node answers again: a failed waiting screen starts its run again (Retry); a main
// window on a page of http://127.0.0.1 without a port or at another port than the node's
// is paired again on the node's port (Reload); anything else (the waiting page, another
// host, the same port) is left alone.
enum class Reconnect { Nothing, Retry, Reload };
Reconnect reconnectOf(bool stageFailed, std::string_view mainUri, std::uint16_t nodePort);

}  // namespace varnel::desktop
