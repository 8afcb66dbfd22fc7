/*
 * Turns an address, the page it comes from and the user-gesture flag into a decision value;
 * loading, cancelling and opening are left to the caller. Most answers rest on isAppUrl.
 * mainNavigation settles the reserved hosts and the waiting page first, then hands the rest to
 * agentNavigation, so both kinds of window share the rules for own, file: and foreign addresses.
 * Nothing is remembered between calls.
 */
#include "desktop/nav/window_rules.h"

#include <map>

namespace varnel::desktop {
namespace {

bool isLoopbackName(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

bool blobOfOwnPage(const Url& url, const AppPages& pages) {
  // blob:<origin>/<uuid>: the blob belongs to the page of that origin.
  std::string inner = url.path;
  // The URL parser cut the query off the blob's path, so it is put back before the inner address
  // is parsed on its own.
  if (url.query) inner += "?" + *url.query;
  auto origin = parseUrl(inner);
  // isAppUrl calls this function for blobs, so refusing an inner blob: here ends the recursion
  // after one level.
  return origin && origin->scheme != "blob" && isAppUrl(*origin, pages);
}

bool foreignWithGesture(const NavigationRequest& request) { return request.userGesture; }

}  // namespace

bool isWaitingPage(const Url& url) { return url.scheme == kAppScheme && url.host == kAppHost; }

bool isNodeOrigin(const Url& url, const AppPages& pages) {
  // While nodePort is empty, no http address is the node's. An address without a port is compared
  // by its effective port.
  return url.scheme == "http" && isLoopbackName(url.host) && pages.nodePort &&
         url.effectivePort() == pages.nodePort;
}

bool isAppUrl(const Url& url, const AppPages& pages) {
  if (url.scheme == "about") return true;
  if (url.scheme == "blob") return blobOfOwnPage(url, pages);
  return isWaitingPage(url) || isNodeOrigin(url, pages);
}

// Values are taken raw, without percent-decoding, and a repeated key keeps its last non-empty
// value.
std::optional<std::string> agentWindowLabel(const Url& url) {
  if (!url.fragment) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = *url.fragment;
  while (true) {
    const std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    const std::size_t equals = part.find('=');
    // An empty value counts as a missing key: "agent=" stores nothing, so the size check below
    // fails.
    if (equals != std::string_view::npos && equals + 1 < part.size()) {
      std::string_view key = part.substr(0, equals);
      if (key == "agent" || key == "agentSession" || key == "agentMachine")
        values[std::string(key)] = std::string(part.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  if (values.size() != 3) return std::nullopt;
  const std::string raw =
      "agent-" + values["agentMachine"] + "-" + values["agentSession"] + "-" + values["agent"];
  std::string label;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    // Other ASCII characters become "_" one by one, so "m%20x" turns into "m_20x".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      label += static_cast<char>(c);
    } else {
      // One "_" for a whole character: skip the continuation bytes of a UTF-8 sequence.
      label += '_';
      while (i + 1 < raw.size() && (static_cast<unsigned char>(raw[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return label;
}

NavigationDecision mainNavigation(const NavigationRequest& request, const AppPages& pages) {
  const Url& target = request.target;
  const bool fromNode = request.mainFrame && request.source && isNodeOrigin(*request.source, pages);
  // A reserved request that is not from the node's main frame is cancelled, even with a user
  // gesture.
  auto reserved = [&](Navigation action, bool confirmed = false) {
    return fromNode ? NavigationDecision{action, confirmed}
                    : NavigationDecision{Navigation::Cancel};
  };
  // The reserved hosts must be tested before agentNavigation, which would treat them as foreign
  // and send a clicked one to the browser.
  if (target.host == kUpdateHost)
    return reserved(Navigation::UpdateRequest, target.path == "/confirmed");
  if (target.host == kNotifyHost) return reserved(Navigation::NoticeRequest);
  if (target.host == kAppRequestHost) {
    if (target.path != "/autostart") return {Navigation::Cancel};
    return reserved(Navigation::AutostartRequest);
  }
  // The waiting page is the window's first page and its own reloads; a page that reached the
  // node's web app never takes the window back to it (it would answer page commands again).
  if (isWaitingPage(target) && request.source && !isWaitingPage(*request.source))
    return {Navigation::Cancel};
  return agentNavigation(request, pages);
}

NavigationDecision agentNavigation(const NavigationRequest& request, const AppPages& pages) {
  const Url& target = request.target;
  // Tested before the gesture rule, so a click on a file: link never reaches the browser.
  if (target.scheme == "file") return {Navigation::Cancel};
  if (isAppUrl(target, pages)) return {Navigation::Allow};
  return {foreignWithGesture(request) ? Navigation::OpenInBrowser : Navigation::Cancel};
}

NewWindowDecision newWindowRequest(const NavigationRequest& request, const AppPages& pages) {
  if (!isAppUrl(request.target, pages))
    return {foreignWithGesture(request) ? NewWindow::DenyAndBrowser : NewWindow::Deny};
  auto label = agentWindowLabel(request.target);
  if (!label) return {NewWindow::Popup};
  return {NewWindow::AgentWindow, *label};
}

// The target is not looked at: even an own page gets no window from here.
NewWindowDecision agentNewWindowRequest(const NavigationRequest& request) {
  return {foreignWithGesture(request) ? NewWindow::DenyAndBrowser : NewWindow::Deny};
}

bool acceptsPageCommand(std::string_view pageUri, bool topFrame) {
  if (!topFrame) return false;
  auto url = parseUrl(pageUri);
  return url && isWaitingPage(*url);
}

bool loadNeedsReload(std::string_view current, std::string_view next) {
  auto a = parseUrl(current);
  auto b = parseUrl(next);
  // Without a fragment in `next` the answer is false, even when both addresses are equal.
  if (!a || !b || !b->fragment) return false;
  return a->withoutFragment() == b->withoutFragment();
}

Reconnect reconnectOf(bool stageFailed, std::string_view mainUri, std::uint16_t nodePort) {
  if (stageFailed) return Reconnect::Retry;
  auto url = parseUrl(mainUri);
  if (!url || url->host != "127.0.0.1") return Reconnect::Nothing;
  return !url->port || *url->port != nodePort ? Reconnect::Reload : Reconnect::Nothing;
}

}  // namespace varnel::desktop
