#pragma once
// The sign-in hand-over. The hosted service's connect page opens in the default browser;
// before it opens, the app starts a one-shot relay on 127.0.0.1 (a port the system picks, a
// path with a 32-hex-digit secret) and gives the link its address as `return`. The connect
// page sends the browser there with the outcome in the fragment; the relay's page posts the
// fragment back (never to a server, never into the app's URL), the relay checks it and keeps
// the result in the app (`SignInInbox`) until the node's web app in the main window takes it
// through `window.varnelAccountReturn`, once. A newer attempt ends an older one; an attempt
// ends after 15 minutes.
//
//   auto attempt = openSignInAttempt(generation);   // listener + return address
//   link = connectLinkWithReturn(link, attempt->returnAddress);
//   runSignInRelay(std::move(*attempt), generation, english, accepted);   // its own thread
//
// Threading contract: the plain functions are pure; `runSignInRelay` blocks its thread;
// `SignInInbox` is thread-safe (its lock is held only to replace or take the text).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/unique_fd.h"
#include "base/result.h"
#include "desktop/nav/url.h"

namespace varnel::desktop {

// The hosted service's origin whose "/connect" page starts an attempt.
inline constexpr std::string_view kAccountOrigin = "https://account.varnel.dev";

// https, the hosted origin's host (any port), the path "/connect" with any trailing "/".
bool isConnectLink(const Url& link, std::string_view accountOrigin = kAccountOrigin);
// The link with its `return` pairs replaced by one `return` = `returnAddress` at the end, the
// query written again form-encoded; the fragment kept.
std::string connectLinkWithReturn(std::string_view link, std::string_view returnAddress);

// The acceptance rule on a posted body: the kept pairs joined by "&", or nothing (refused).
std::optional<std::string> acceptedSignIn(std::string_view body);

// One response: the head (status, type, length and the fixed headers) and the body.
std::string relayResponse(std::string_view status, std::string_view contentType,
                          std::string_view body);
// The relay's page, in the UI language.
std::string relayPage(bool english);

// What a buffered request asks for: more bytes, or an answer (with the accepted result).
struct RelayAnswer {
  bool needMore = false;
  std::string response;                 // head and body
  std::optional<std::string> accepted;  // the sign-in result of an accepted post
};
// `ended`: the peer closed or the read failed (a time-out too): an incomplete request then
// gets the malformed-request answer.
RelayAnswer relayAnswer(std::string_view buffer, std::string_view pagePath, bool english,
                        bool ended);

struct SignInAttempt {
  base::UniqueFd listener;
  std::string pagePath;       // "/signin/<nonce>/"
  std::string returnAddress;  // "http://127.0.0.1:<port>/signin/<nonce>/"
  std::uint64_t number = 0;
};
// Binds the listener and takes the next number of `generation` (which ends older relays).
base::Result<SignInAttempt> openSignInAttempt(std::atomic<std::uint64_t>& generation);

// Serves one connection at a time until a post is accepted (then `accepted` gets the result),
// the deadline passes or `generation` moves on.
void runSignInRelay(SignInAttempt attempt, const std::atomic<std::uint64_t>& generation,
                    const std::function<bool()>& english,
                    const std::function<void(std::string)>& accepted,
                    std::chrono::seconds lifetime = std::chrono::seconds(900));

// The last accepted result that the page has not taken yet.
class SignInInbox {
 public:
  // A newer result replaces one not yet taken.
  void put(std::string result);
  std::optional<std::string> peek() const;
  // Removes the text when it is still `delivered` (a newer one stays).
  void taken(const std::string& delivered);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> result_;
};

}  // namespace varnel::desktop
