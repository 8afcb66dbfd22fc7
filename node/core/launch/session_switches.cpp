/*
 * Tracks at most one wanted model switch and one wanted effort switch, and settles each from the
 * agent's status line or by time. An entry is created by request, offered by due, stamped by
 * markSent and removed by check or expire, which return what became of it; drop removes it at any
 * stage. The stamp in sentAt is the whole state: without it the entry waits to be typed, with it
 * the entry is in flight and holds back both kinds. The parsing of typed commands and isCurrent do
 * not touch the pending entries.
 */
#include "node/core/launch/session_switches.h"

#include <algorithm>
#include <array>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "node/core/agent/model_catalog.h"
#include "node/core/terminal/session_defaults.h"

namespace varnel::core {
namespace {

using Kind = SessionSwitches::Kind;
using Outcome = SessionSwitches::Outcome;

// The loops below follow this order, so the model is typed and settled before the effort.
constexpr std::array<Kind, 2> kKinds = {Kind::Model, Kind::Effort};

// Copies the value and requester out of the entry, so the caller may erase it afterwards.
Outcome outcome(Outcome::Result result, Kind kind, const SessionSwitches::Pending& pending,
                std::optional<std::string> current = std::nullopt) {
  return Outcome{result, kind, pending.value, std::move(current), pending.requester};
}

}  // namespace

std::string_view SessionSwitches::kindText(Kind kind) {
  return kind == Kind::Model ? "model" : "effort";
}

std::string SessionSwitches::command(Kind kind, std::string_view value) {
  std::string out = kind == Kind::Model ? "/model " : "/effort ";
  out += value;
  return out;
}

// Only one white-space character is removed after the command, so "/effort  high" with two spaces
// is looked up with a space still in front of the level.
std::optional<SessionSwitches::Typed> SessionSwitches::typed(std::string_view text) {
  // The first run of non-white-space, and everything after the scalar that ends it.
  std::size_t at = 0;
  // Also stores the character's byte length when the answer is no; both loops step by it and so
  // never stop inside a multi-byte character.
  auto isSpace = [&](std::size_t offset, std::size_t& length) {
    const base::text::Scalar scalar = base::text::decodeScalar(text, offset);
    length = scalar.length;
    return base::text::isWhitespace(scalar.value);
  };
  std::size_t length = 0;
  while (at < text.size() && isSpace(at, length)) at += length;
  if (at >= text.size()) return std::nullopt;
  std::size_t end = at;
  while (end < text.size() && !isSpace(end, length)) end += length;
  const std::string first = base::text::lowercased(text.substr(at, end - at));
  std::optional<std::string_view> rest;
  if (end < text.size()) {
    // Called for its length alone, to skip the separator.
    isSpace(end, length);
    rest = text.substr(end + length);
    // "/model " with nothing after the space counts as the bare command.
    if (rest->empty()) rest.reset();
  }
  Kind kind;
  if (first == "/model") {
    kind = Kind::Model;
  } else if (first == "/effort") {
    kind = Kind::Effort;
  } else {
    return std::nullopt;
  }
  if (!rest) return Typed{kind, std::nullopt};
  if (kind == Kind::Model) {
    // An unusable value makes the whole text unrecognised; it does not fall back to the bare
    // command.
    std::optional<std::string> model = ModelCatalog::normalized(*rest);
    if (!model) return std::nullopt;
    return Typed{kind, std::move(model)};
  }
  const std::string level = base::text::lowercased(*rest);
  if (!EffortLevels::fromRawValue(level)) return std::nullopt;
  return Typed{kind, level};
}

std::optional<std::string> SessionSwitches::value(Kind kind) const {
  const auto found = pending_.find(kind);
  if (found == pending_.end()) return std::nullopt;
  return found->second.value;
}

void SessionSwitches::request(Kind kind, std::string value, std::optional<base::Uuid> requester) {
  // The new entry has no sentAt, even if the old one was already typed. Asking for "sonnet" while
  // "opus" is in flight makes the kind due again, and "opus" gets no outcome.
  pending_[kind] = Pending{std::move(value), requester, std::nullopt};
}

// Changes nothing, so the same switches are offered again until markSent is called for them. Both
// kinds can come back from one call.
std::vector<std::pair<Kind, std::string>> SessionSwitches::due(bool busy) const {
  if (busy || inFlight()) return {};
  std::vector<std::pair<Kind, std::string>> out;
  for (Kind kind : kKinds) {
    const auto found = pending_.find(kind);
    if (found != pending_.end() && !found->second.sentAt)
      out.emplace_back(kind, found->second.value);
  }
  return out;
}

std::optional<Kind> SessionSwitches::inFlight() const {
  for (Kind kind : kKinds) {
    const auto found = pending_.find(kind);
    if (found != pending_.end() && found->second.sentAt) return kind;
  }
  return std::nullopt;
}

// Works on typed entries too; the returned sentAt tells the caller whether the command had already
// gone out.
std::optional<SessionSwitches::Pending> SessionSwitches::drop(Kind kind) {
  const auto found = pending_.find(kind);
  if (found == pending_.end()) return std::nullopt;
  Pending out = std::move(found->second);
  pending_.erase(found);
  return out;
}

void SessionSwitches::markSent(Kind kind, double at) {
  const auto found = pending_.find(kind);
  // The switch may have been dropped since it was offered, in which case there is nothing to
  // stamp.
  if (found != pending_.end()) found->second.sentAt = at;
}

void SessionSwitches::processRestarted() {
  // Value and requester stay, so due offers the switch again and its outcome still reaches whoever
  // asked.
  for (auto& [kind, pending] : pending_) pending.sentAt.reset();
}

// A switch that the line does not confirm stays pending for a later line or for expire; a mismatch
// is not a failure yet.
std::vector<Outcome> SessionSwitches::check(const StatusLineInfo& status, double now) {
  std::vector<Outcome> out;
  for (Kind kind : kKinds) {
    const auto found = pending_.find(kind);
    if (found == pending_.end() || !found->second.sentAt) continue;
    // Typed at 100.0, a line at 100.3 is passed over and one at 100.5 counts. Without the delay, a
    // line from before the switch could settle it wrongly.
    if (now - *found->second.sentAt < kSettleDelay) continue;
    const Pending& pending = found->second;
    std::optional<Outcome> result;
    if (kind == Kind::Model) {
      if (status.modelID && !status.modelID->empty() &&
          ModelCatalog::confirms(pending.value, status.modelID)) {
        result = outcome(Outcome::Result::Applied, kind, pending);
      }
    } else if (!status.effort) {
      result = outcome(Outcome::Result::Unsupported, kind, pending);
    } else if (pending.value == "auto" || pending.value == *status.effort) {
      // "auto" is not compared with the reported level: a line that shows any effort settles it.
      result = outcome(Outcome::Result::Applied, kind, pending);
    }
    if (result) {
      out.push_back(std::move(*result));
      // Must come last, as the reference pending points into the erased entry.
      pending_.erase(found);
    }
  }
  return out;
}

// Unlike check, this removes each overdue entry whatever the line shows, so a lost confirmation
// cannot block due forever.
std::vector<Outcome> SessionSwitches::expire(double now,
                                             const std::optional<StatusLineInfo>& current) {
  std::vector<Outcome> out;
  for (Kind kind : kKinds) {
    const auto found = pending_.find(kind);
    if (found == pending_.end() || !found->second.sentAt) continue;
    if (now - *found->second.sentAt < kTimeout) continue;
    const Pending& pending = found->second;
    // With no status line there is nothing to report as the current value.
    if (!current) {
      out.push_back(outcome(Outcome::Result::Failed, kind, pending));
    } else if (kind == Kind::Model) {
      const bool applied = current->modelID && !current->modelID->empty() &&
                           ModelCatalog::confirms(pending.value, current->modelID);
      out.push_back(applied ? outcome(Outcome::Result::Applied, kind, pending)
                            : outcome(Outcome::Result::Failed, kind, pending, current->modelID));
    } else if (current->modelID && !current->effort) {
      // Requires a model in the line: one that shows neither model nor effort says too little, and
      // the switch ends as Failed.
      out.push_back(outcome(Outcome::Result::Unsupported, kind, pending));
    } else if (pending.value == "auto") {
      out.push_back(outcome(Outcome::Result::Failed, kind, pending, current->effort));
    } else if (current->effort == pending.value) {
      out.push_back(outcome(Outcome::Result::Applied, kind, pending));
    } else {
      out.push_back(outcome(Outcome::Result::Failed, kind, pending, current->effort));
    }
    pending_.erase(found);
  }
  return out;
}

bool SessionSwitches::isCurrent(Kind kind, std::string_view value,
                                const std::optional<StatusLineInfo>& status) {
  if (!status) return false;
  if (kind == Kind::Model) {
    // A value without "-" is taken as an alias such as "opus", which cannot be compared with a
    // full id.
    if (!status->modelID || value.find('-') == std::string_view::npos) return false;
    std::string reported = *status->modelID;
    // Only the reported id is lower-cased, so "A-B-1" matches "a-b-1" but a value with capitals
    // never matches.
    for (char& c : reported) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return reported == value;
  }
  return value != "auto" && status->effort && *status->effort == value;
}

}  // namespace varnel::core
