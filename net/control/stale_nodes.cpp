#include "net/control/stale_nodes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/date.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::net {

ExpiryKind classifyExpiry(std::optional<std::int64_t> expiry, std::int64_t baseline, std::int64_t now) {
  if (!expiry || *expiry == 0 || *expiry >= now) return ExpiryKind::NotExpired;
  if (*expiry == kSuspendedMark) return ExpiryKind::Suspended;
  if (baseline != 0 && *expiry >= baseline) return ExpiryKind::ExpiredSince;
  return ExpiryKind::ExpiredBefore;
}

namespace {

bool automaticName(const std::string& hostname) {
  if (hostname.size() != 15 || hostname.compare(0, 7, "varnel-") != 0) return false;
  return std::all_of(hostname.begin() + 7, hostname.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Every device of a group but the newest (greatest id), when offline.
template <class Key>
std::vector<std::uint64_t> olderOffline(const std::vector<NodeFacts>& nodes, Key key, bool needHardware) {
  std::map<std::pair<std::int64_t, std::string>, std::uint64_t> newest;
  for (const NodeFacts& node : nodes) {
    if (!automaticName(node.hostname) || (needHardware && node.hardware.empty())) continue;
    auto& best = newest[{node.user, key(node)}];
    best = std::max(best, node.id);
  }
  std::vector<std::uint64_t> out;
  for (const NodeFacts& node : nodes) {
    if (!automaticName(node.hostname) || (needHardware && node.hardware.empty())) continue;
    if (node.id != newest[{node.user, key(node)}] && !node.online) out.push_back(node.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::uint64_t> supersededNodes(const std::vector<NodeFacts>& nodes) {
  return olderOffline(nodes, [](const NodeFacts& n) { return n.hostname; }, false);
}

std::vector<std::uint64_t> replacedNodes(const std::vector<NodeFacts>& nodes) {
  return olderOffline(nodes, [](const NodeFacts& n) { return n.hardware; }, true);
}

std::map<std::uint64_t, Leftover> leftovers(const std::vector<NodeFacts>& nodes) {
  std::map<std::uint64_t, Leftover> out;
  for (const NodeFacts& node : nodes) {
    if (node.expiry == ExpiryKind::ExpiredSince) out[node.id] = {"loggedOut", true};
  }
  for (std::uint64_t id : supersededNodes(nodes)) out.try_emplace(id, Leftover{"superseded", true});
  for (std::uint64_t id : replacedNodes(nodes)) out.try_emplace(id, Leftover{"replaced", true});
  for (const NodeFacts& node : nodes) {
    if (node.expiry == ExpiryKind::ExpiredBefore) out.try_emplace(node.id, Leftover{"loggedOut", false});
  }
  return out;
}

base::Result<std::int64_t, Failure> cleanupSince(const std::filesystem::path& folder, std::int64_t now) {
  std::filesystem::path file = folder / "cleanup.json";
  std::ifstream in(file);
  if (!in) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) return Failure{"cleanup.json를 읽지 못했어요"};
    std::int64_t since = now / 1000 * 1000;
    base::WireJSON record = base::WireJSON::object();
    record.set("since", base::WireJSON::string(
                            base::Date::fromMilliseconds(static_cast<double>(since)).iso8601()));
    auto written = base::replaceFile(file, writeJson(record).value() + "\n", base::FileAccess::Private);
    if (written.isError()) return Failure{written.error().text()};
    return since;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::WireJSON::parse(text);
  const base::WireJSON* since = parsed.isOk() ? parsed.value()["since"] : nullptr;
  std::optional<base::Date> date;
  if (since != nullptr && since->isString()) date = base::Date::parseIso8601(*since->stringValue());
  // The zero time (year 1) and anything before 1970 count as no baseline.
  if (!date || date->secondsSince1970() <= 0) return Failure{"cleanup.json를 읽지 못했어요"};
  return static_cast<std::int64_t>(date->milliseconds());
}

}  // namespace varnel::net
