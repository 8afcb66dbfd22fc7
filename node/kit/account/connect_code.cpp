/*
 * Turns a pasted connect code into a login, the login into a device-network command, and builds
 * the address of the connect page. A code passes through parse in stages: white space and prefix,
 * payload alphabet, Base64, UTF-8, pairs, then the rules of the single fields. A failure at one
 * stage refuses the whole code, so no half-filled login comes out. Login::command then adds the
 * service's endpoints, which the code itself does not carry.
 */
#include "node/kit/account/connect_code.h"

#include <cctype>
#include <map>
#include <ostream>

#include "base/base64.h"
#include "base/text/case_mapping.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/kit/account/account_url.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

namespace {

bool isPayloadCharacter(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// Looks at the decoded value, so an escaped space or control character is refused like a raw one.
// An empty value passes here; parse decides per key what emptiness means.
bool isCodeValue(std::string_view value) {
  if (value.size() > ConnectCode::kLongestValue) return false;
  for (const unsigned char c : value) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// An upper-case letter is refused rather than folded, so the account in a login is the text the
// code carried.
bool isCodeAccount(std::string_view account) {
  return account.size() <= 254 && account.find('@') != std::string_view::npos &&
         base::text::asciiLowercased(account) == account;
}

// The pairs of the decoded query text, the later of two equal keys kept; nothing when a
// pair has no "=" or a value does not decode or breaks the value rule.
std::optional<std::map<std::string, std::string, std::less<>>> codePairs(std::string_view text) {
  std::map<std::string, std::string, std::less<>> pairs;
  std::size_t start = 0;
  // The bound includes the size itself so that the loop also ends cleanly after a last "&": for
  // "a=1&" the second round starts at 4, finds an empty piece, skips it and moves start to 5.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // The first "=" divides, so "invite=x=y" has the value "x=y". The key is not percent-decoded.
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto value = accountPercentDecoded(piece.substr(equals + 1));
    // This holds for keys parse never asks for as well: one bad value under an unknown key refuses
    // the code.
    if (!value || !isCodeValue(*value)) return std::nullopt;
    pairs[std::string(piece.substr(0, equals))] = std::move(*value);
  }
  return pairs;
}

}  // namespace

std::optional<ConnectCode::Login> ConnectCode::parse(std::string_view text) {
  const std::string code = base::text::removingWhitespace(text);
  // Length is measured after white space is gone, so wrapping a long code over lines does not push
  // it past the limit.
  if (code.size() > kLongestCode || !code.starts_with(kPrefix)) return std::nullopt;
  std::string payload = code.substr(kPrefix.size());
  if (payload.empty()) return std::nullopt;
  for (char& c : payload) {
    // Checked before the translation below, so "+", "/" and "=" typed in the payload are refused
    // instead of being taken as standard Base64.
    if (!isPayloadCharacter(static_cast<unsigned char>(c))) return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  // The padding the code leaves out has been restored by now: a payload of 26 characters got two
  // "=" to reach 28.
  const auto bytes = base::base64Decode(payload);
  // The UTF-8 check also covers the keys, which the value rule does not look at.
  if (!bytes || !base::text::isValidUtf8(*bytes)) return std::nullopt;
  const auto pairs = codePairs(*bytes);
  if (!pairs) return std::nullopt;
  const auto find = [&](std::string_view key) -> std::optional<std::string> {
    const auto found = pairs->find(key);
    if (found == pairs->end()) return std::nullopt;
    return found->second;
  };
  Login login;
  const auto account = find("account");
  if (!account || !isCodeAccount(*account)) return std::nullopt;
  login.account = *account;
  login.session = find("session");
  // Stands before the local branch so that it binds both kinds of login. An empty session is
  // refused as too short, not treated as absent.
  if (login.session && (login.session->size() < 16 || login.session->size() > 512))
    return std::nullopt;
  // Exactly "1" marks a local login; "true" falls through and then needs an invite. Returning here
  // leaves invite, network and web unset even if the code has them.
  if (find("local") == "1") {
    login.local = true;
    return login;
  }
  login.invite = find("invite");
  login.network = find("network");
  if (!login.invite || login.invite->empty() || !login.network ||
      !wire::WireNet::Account::isNetworkName(*login.network)) {
    return std::nullopt;
  }
  login.web = find("web");
  // An empty certificate counts as none, so command sends no empty cert, whereas an empty invite
  // refuses the code above.
  if (login.web && login.web->empty()) login.web.reset();
  return login;
}

std::optional<wire::NetCommand> ConnectCode::Login::command(
    const std::optional<ServiceInfo>& service) const {
  std::optional<wire::WireAccountSession> signIn;
  // The one-time code is of use only with the endpoints. If either is missing, the login still
  // goes out, without a sign-in.
  if (session && service) {
    signIn = wire::WireAccountSession{.service = service->service,
                                      .supabase = service->supabase,
                                      .key = service->key,
                                      .refresh = std::nullopt,
                                      .code = session};
  }
  if (local)
    return wire::NetCommand{
        wire::NetCommand::LoginLocal{.email = account, .session = std::move(signIn)}};
  // A parsed login that is not local has both, but Login is a plain struct that can be filled by
  // hand, so this is checked again.
  if (!invite || !network) return std::nullopt;
  return wire::NetCommand{wire::NetCommand::Login{.invite = *invite,
                                                  .email = account,
                                                  .network = *network,
                                                  .cert = web,
                                                  .session = std::move(signIn)}};
}

std::optional<std::string> ConnectCode::connectURL(std::string_view service,
                                                   std::string_view device,
                                                   const std::optional<Web>& web) {
  while (service.starts_with('/')) service.remove_prefix(1);
  while (service.ends_with('/')) service.remove_suffix(1);
  auto url = AccountURL::parse(std::string(service) + "/connect");
  if (!url) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> items{{"device", std::string(device)},
                                                         {"return", "paste"}};
  if (web) {
    items.emplace_back("key", web->key);
    items.emplace_back("node", web->node);
    items.emplace_back("os", web->os);
  }
  items.emplace_back("remember", "1");
  // Every value is percent-encoded outside the unreserved set, so a "+" goes as %2B and is
  // never read as a space.
  url->query = accountQuery(items);
  url->fragment.reset();
  return url->text();
}

std::ostream& operator<<(std::ostream& out, const ConnectCode::Login& login) {
  // Shows whether a secret is there without showing it. Account and network are printed in clear.
  const auto secret = [](const std::optional<std::string>& value) {
    return value ? "<redacted>" : "none";
  };
  return out << "ConnectCode::Login{invite: " << secret(login.invite)
             << ", web: " << secret(login.web) << ", account: " << login.account
             << ", network: " << login.network.value_or("none")
             << ", local: " << (login.local ? "true" : "false")
             << ", session: " << secret(login.session) << "}";
}

}  // namespace varnel::kit
