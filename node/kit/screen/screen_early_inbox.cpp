/*
 * Sorts each early text into a kind as it arrives and, once the inbox is full, uses the kind to
 * choose what to give up. push makes room first and appends last, so the texts stay in order; take
 * moves them out and leaves the inbox empty.
 */
#include "node/kit/screen/screen_early_inbox.h"

#include <algorithm>
#include <optional>

#include "base/json/wire_json.h"

namespace varnel::kit {

namespace {
constexpr const char* kReleaseAllLine = R"({"t":"releaseAll"})";
}  // namespace

ScreenEarlyInbox::Kind ScreenEarlyInbox::kindOf(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return Kind::Other;
  const base::WireJSON& message = parsed.value();
  const base::WireJSON* kind = message["t"];
  if (kind == nullptr || kind->stringValue() == nullptr) return Kind::Other;
  const std::string& t = *kind->stringValue();
  if (t == "start") return Kind::Start;
  if (t == "releaseAll") return Kind::LetGo;
  const base::WireJSON* down = message["down"];
  // `down` must be present and exactly false. A press, or a message without the field, stays Other
  // and may be dropped.
  if ((t == "kbd" || t == "button") && down != nullptr &&
      down->boolValue() == std::optional<bool>(false))
    return Kind::LetGo;
  return Kind::Other;
}

void ScreenEarlyInbox::push(std::string text) {
  const Kind kind = kindOf(text);
  if (entries_.size() >= kMaxMessages) {
    if (kind == Kind::Other) return;
    auto isOther = [](const Entry& e) { return e.kind == Kind::Other; };
    auto isLetGo = [](const Entry& e) { return e.kind == Kind::LetGo; };
    if (auto other = std::find_if(entries_.begin(), entries_.end(), isOther);
        other != entries_.end()) {
      entries_.erase(other);
    } else {
      if (std::any_of(entries_.begin(), entries_.end(), isLetGo)) {
        // A start and 15 let-goes shrink to the start and one "releaseAll", which goes at the end,
        // after the starts that were kept.
        std::erase_if(entries_, isLetGo);
        entries_.push_back({Kind::LetGo, kReleaseAllLine});
        // The one "releaseAll" already lets go of what this text would.
        if (kind == Kind::LetGo) return;
      }
      // Only starts (and that "releaseAll") are left: the oldest start gives way.
      while (entries_.size() >= kMaxMessages) {
        // With 15 starts and a single let-go the exchange above frees no place, so a start still
        // has to go.
        auto start = std::find_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.kind == Kind::Start; });
        if (start == entries_.end()) break;
        entries_.erase(start);
      }
    }
  }
  entries_.push_back({kind, std::move(text)});
}

std::vector<std::string> ScreenEarlyInbox::take() {
  std::vector<std::string> texts;
  texts.reserve(entries_.size());
  for (Entry& entry : entries_) texts.push_back(std::move(entry.text));
  entries_.clear();
  return texts;
}

}  // namespace varnel::kit
