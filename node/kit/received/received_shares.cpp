#include "node/kit/received/received_shares.h"

#include <algorithm>

#include "base/text/case_mapping.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::kit {

namespace {

std::string lowerText(std::string_view text) { return base::text::asciiLowercased(text); }

}  // namespace

std::string ReceivedShares::noticeID(std::string_view shareID) {
  return std::string(kNoticePrefix) + lowerText(shareID);
}

std::vector<wire::WireNotice> ReceivedShares::receive(std::vector<wire::WireReceivedShare> fresh, base::Date now,
                                                      const std::function<bool(const base::Uuid&)>& muted) {
  rows = std::move(fresh);
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(lowerText(row.id));
  for (auto it = notices.begin(); it != notices.end();) {
    if (!ids.contains(it->first.substr(std::min(it->first.size(), kNoticePrefix.size())))) {
      seen[it->first] = now;
      it = notices.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<wire::WireNotice> opened;
  if (known && !rows.empty()) {
    for (const auto& row : rows) {
      if (row.state != wire::WireShareState::Active || known->contains(lowerText(row.id))) continue;
      if (muted && muted(row.session)) continue;
      wire::WireText text = wire::WireText::noticeShared(row.owner, row.title, row.role);
      wire::WireNotice notice{.id = noticeID(row.id),
                              .session = row.session,
                              .external = std::nullopt,
                              .kind = wire::WireNotice::Kind::Shared,
                              .title = row.owner,
                              .body = text.korean().value_or(row.title),
                              .at = now,
                              .bodyText = text};
      notices[notice.id] = notice;
      opened.push_back(std::move(notice));
    }
  }
  known = std::move(ids);
  return opened;
}

void ReceivedShares::remove(std::string_view id, base::Date now) {
  const std::string lower = lowerText(id);
  std::erase_if(rows, [&](const wire::WireReceivedShare& row) { return lowerText(row.id) == lower; });
  markSeen(noticeID(lower), now);
}

bool ReceivedShares::markSeen(const std::string& id, base::Date now) {
  auto found = notices.find(id);
  if (found == notices.end()) return false;
  notices.erase(found);
  seen[id] = now;
  return true;
}

bool ReceivedShares::closeMuted(const std::function<bool(const base::Uuid&)>& muted, base::Date now) {
  bool closed = false;
  for (auto it = notices.begin(); it != notices.end();) {
    if (muted(it->second.session)) {
      seen[it->first] = now;
      it = notices.erase(it);
      closed = true;
    } else {
      ++it;
    }
  }
  return closed;
}

bool ReceivedShares::expireSeen(base::Date now, double keep) {
  return std::erase_if(seen, [&](const auto& mark) {
           return now.secondsSince1970() - mark.second.secondsSince1970() >= keep;
         }) > 0;
}

ReceivedShares ReceivedShares::cleared(base::Date now) const {
  ReceivedShares fresh;
  fresh.refreshedAt = refreshedAt;
  fresh.seen = seen;
  for (const auto& [id, notice] : notices) fresh.seen[id] = now;
  return fresh;
}

bool ReceivedShares::holdsAnything() const {
  return account || !rows.empty() || !passNodes.empty() || !notices.empty();
}

std::optional<std::vector<wire::WireReceivedShare>> ReceivedShares::wire() const {
  if (rows.empty()) return std::nullopt;
  std::vector<wire::WireReceivedShare> out = rows;
  for (auto& row : out) {
    auto found = online.find(lowerText(row.node));
    row.online = found != online.end() && found->second;
  }
  return out;
}

std::optional<std::vector<wire::WireNotice>> ReceivedShares::wireNotices() const {
  if (notices.empty()) return std::nullopt;
  std::vector<wire::WireNotice> out;
  for (const auto& [id, notice] : notices) out.push_back(notice);
  std::stable_sort(out.begin(), out.end(), [](const wire::WireNotice& a, const wire::WireNotice& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  });
  return out;
}

std::optional<std::vector<std::string>> ReceivedShares::wireSeen() const {
  if (seen.empty()) return std::nullopt;
  std::vector<std::pair<base::Date, std::string>> marks;
  for (const auto& [id, at] : seen) marks.emplace_back(at, id);
  std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& mark : marks) out.push_back(std::move(mark.second));
  return out;
}

std::set<std::string> ReceivedShares::activeNodes() const {
  std::set<std::string> nodes;
  for (const auto& row : rows)
    if (row.state == wire::WireShareState::Active) nodes.insert(lowerText(row.node));
  return nodes;
}

std::map<std::string, bool> ReceivedShares::onlineNodes(const std::vector<SharedNodeStatus>& statuses) {
  std::map<std::string, bool> out;
  for (const auto& status : statuses) {
    bool& online = out[lowerText(status.node)];
    online = online || status.online;
  }
  return out;
}

std::optional<std::int64_t> ReceivedShares::earliestExpiry(const std::vector<SharedNodeStatus>& statuses) {
  std::optional<std::int64_t> earliest;
  for (const auto& status : statuses)
    if (status.exp != 0 && (!earliest || status.exp < *earliest)) earliest = status.exp;
  return earliest;
}

}  // namespace varnel::kit
