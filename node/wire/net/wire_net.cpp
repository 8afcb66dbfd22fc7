#include "node/wire/net/wire_net.h"

#include <algorithm>

#include "base/json/record_coding.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::WireJSON;
using base::text::GeneralCategory;

std::span<const EnumName<WireNet::Phase>> enumNames(WireNet::Phase) {
  using P = WireNet::Phase;
  static constexpr EnumName<P> kNames[] = {
      {P::Off, "off"}, {P::Starting, "starting"}, {P::Joined, "joined"}, {P::Failed, "failed"}};
  return kNames;
}

std::span<const EnumName<WireNet::Scope>> enumNames(WireNet::Scope) {
  using S = WireNet::Scope;
  static constexpr EnumName<S> kNames[] = {{S::Local, "local"}, {S::Internet, "internet"}};
  return kNames;
}

std::span<const EnumName<WireNet::Web::Status>> enumNames(WireNet::Web::Status) {
  using S = WireNet::Web::Status;
  static constexpr EnumName<S> kNames[] = {
      {S::Connecting, "connecting"}, {S::Online, "online"}, {S::Failed, "failed"}};
  return kNames;
}

namespace {

bool equivalent(std::string_view a, std::string_view b) {
  return a == b || base::text::canonicallyEquivalent(a, b);
}

}  // namespace

std::optional<std::string> WireNet::machineName(std::string_view deviceID) const {
  for (const Machine& machine : machines) {
    if (equivalent(machine.id, deviceID)) return machine.name;
  }
  return std::nullopt;
}

bool WireNet::Account::isEmail(std::string_view text) {
  if (text.empty() || text.find('@') == std::string_view::npos) return false;
  for (const base::text::Scalar scalar : base::text::Utf8Scalars(text)) {
    switch (base::text::generalCategory(scalar.value)) {
      case GeneralCategory::Control:
      case GeneralCategory::Format:
      case GeneralCategory::SpaceSeparator:
      case GeneralCategory::LineSeparator:
      case GeneralCategory::ParagraphSeparator:
        return false;
      default:
        break;
    }
  }
  return base::text::graphemeCount(text) <= 254;
}

bool WireNet::Account::isNetworkName(std::string_view text) {
  constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyz0123456789._-";
  // Every allowed character is one byte, so bytes count characters here.
  if (text.empty() || text.size() > 63) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return kAllowed.find(c) != std::string_view::npos; });
}

bool WireNet::Account::user(std::string_view user, std::string_view network) {
  if (network.empty()) return false;
  if (equivalent(user, network)) return true;
  const std::string nfdUser = base::text::toNfd(user);
  const std::string prefix = base::text::toNfd(network) + "@";
  // The "@" must stand alone as a character: a combining mark after it would make
  // it another character.
  return nfdUser.starts_with(prefix) && base::text::isGraphemeBoundary(nfdUser, prefix.size());
}

namespace {

using Control = WireNet::Control;
using ControlLink = WireNet::ControlLink;
using Machine = WireNet::Machine;
using Web = WireNet::Web;
using Account = WireNet::Account;

const auto kControlFields = base::recordFields<Control>(
    need("url", &Control::url), need("running", &Control::running), need("scope", &Control::scope),
    maybe("localURL", &Control::localURL), maybe("mapped", &Control::mapped),
    maybe("loopback", &Control::loopback), maybe("previousURL", &Control::previousURL));

const auto kControlLinkFields = base::recordFields<ControlLink>(
    need("online", &ControlLink::online), maybe("offlineFor", &ControlLink::offlineFor),
    maybe("resumedAt", &ControlLink::resumedAt), maybe("slept", &ControlLink::slept));

const auto kMachineFields = base::recordFields<Machine>(
    need("id", &Machine::id), need("name", &Machine::name), maybe("hostname", &Machine::hostname),
    need("os", &Machine::os), need("online", &Machine::online), need("direct", &Machine::direct),
    maybe("relay", &Machine::relay), maybe("wake", &Machine::wake),
    maybe("wakeVia", &Machine::wakeVia));

const auto kWebFields =
    base::recordFields<Web>(maybe("key", &Web::key), need("enabled", &Web::enabled),
                            maybe("status", &Web::status), maybe("message", &Web::message));

const auto kAccountFields = base::recordFields<Account>(need("email", &Account::email),
                                                        maybe("remembered", &Account::remembered),
                                                        maybe("remote", &Account::remote));

const auto kNetFields = base::recordFields<WireNet>(
    need("phase", &WireNet::phase), maybe("message", &WireNet::message),
    maybe("name", &WireNet::name), maybe("id", &WireNet::id), maybe("control", &WireNet::control),
    maybe("controlLink", &WireNet::controlLink), need("machines", &WireNet::machines), maybe("web", &WireNet::web),
    maybe("account", &WireNet::account));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, Control& out) {
  kControlFields.decode(v, o, out);
}
WireJSON wireEncode(const Control& r, const CodingOptions& o) {
  return kControlFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, ControlLink& out) {
  kControlLinkFields.decode(v, o, out);
}
WireJSON wireEncode(const ControlLink& r, const CodingOptions& o) {
  return kControlLinkFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, Machine& out) {
  kMachineFields.decode(v, o, out);
}
WireJSON wireEncode(const Machine& r, const CodingOptions& o) {
  return kMachineFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, Web& out) {
  kWebFields.decode(v, o, out);
}
WireJSON wireEncode(const Web& r, const CodingOptions& o) { return kWebFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, Account& out) {
  kAccountFields.decode(v, o, out);
}
WireJSON wireEncode(const Account& r, const CodingOptions& o) {
  return kAccountFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireNet& out) {
  kNetFields.decode(v, o, out);
}
WireJSON wireEncode(const WireNet& r, const CodingOptions& o) { return kNetFields.encode(r, o); }

}  // namespace varnel::wire
