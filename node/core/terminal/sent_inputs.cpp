/*
 * Keeps a list of sent messages and settles it against the chat log's recent inputs. add notes
 * where the log stood at sending; settle then drops items whose text has arrived, shortens those
 * taken in part and marks overdue ones failed. Failed items stay in the list until they arrive,
 * are retried, are cleared, or forgetFailed finds that the input box no longer holds them. The
 * static helpers compare text without regard to white space, since a terminal or transcript may
 * break lines differently.
 */
#include "node/core/terminal/sent_inputs.h"

#include <algorithm>
#include <set>

#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/core/terminal/input_encoder.h"
#include "node/core/terminal/prompt_input.h"

namespace varnel::core {

namespace {

namespace btext = base::text;

}  // namespace

// Call this before the log records the message: the serial taken here excludes inputs already
// logged. The returned reference points into the list, so a later change to the list can
// invalidate it.
const std::string& SentInputs::add(std::string text, std::string id, const ChatLog& log,
                                   base::Date at) {
  items_.push_back(Item{std::move(id), std::move(text), false, std::nullopt, at, log.inputSerial(),
                        log.origin()});
  return items_.back().id;
}

std::vector<PendingInput> SentInputs::pending() const {
  std::vector<PendingInput> out;
  for (const Item& item : items_)
    out.push_back(PendingInput{item.id, item.remaining(), item.failed});
  return out;
}

// Finds failed items as well as waiting ones. The pointer is into the list, so don't keep it
// across a change.
const SentInputs::Item* SentInputs::waiting(std::string_view id) const {
  for (const Item& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Compares what is still to arrive, so an item whose first part was taken is found by its rest,
// not by its full text.
const SentInputs::Item* SentInputs::failedItem(std::string_view matching) const {
  for (const Item& item : items_) {
    if (item.failed && ChatLog::sameInput(item.remaining(), matching)) return &item;
  }
  return nullptr;
}

void SentInputs::markFailed(std::string_view id) {
  for (Item& item : items_) {
    if (item.id == id) {
      item.failed = true;
      return;
    }
  }
}

// Restarts the timeout but leaves `after` and `rest` as they are, so a late arrival of the earlier
// attempt still confirms the item.
void SentInputs::retry(std::string_view id, base::Date at) {
  for (Item& item : items_) {
    if (item.id == id) {
      item.failed = false;
      item.sentAt = at;
      return;
    }
  }
}

SentInputs::Settled SentInputs::settle(const ChatLog& log, base::Date now) {
  Settled result;
  std::set<std::int64_t> claimed;
  std::vector<Item> kept;
  const auto& recent = log.recentInputs();
  // Works on a copy, so items_ stays as it was for the comparison at the end.
  for (Item item : items_) {
    // With a different origin the serial filter is off, and an older recent input may match as
    // well.
    bool sameOrigin = item.origin == log.origin() || log.origin() == 0;
    auto arrival = [&](const Item& current, bool same) -> std::optional<std::int64_t> {
      for (const RecordedInput& input : recent) {
        if (same && input.serial <= current.after) continue;
        if (claimed.count(input.serial)) continue;
        // The full text counts too, even after the item was cut to its rest.
        if (ChatLog::sameInput(input.text, current.remaining()) ||
            ChatLog::sameInput(input.text, current.text)) {
          return input.serial;
        }
      }
      return std::nullopt;
    };
    if (const auto serial = arrival(item, sameOrigin)) {
      claimed.insert(*serial);
      continue;
    }
    // An item is split once at most; after that only its rest or its full text can confirm it.
    if (!item.rest) {
      bool dropped = false;
      for (const RecordedInput& input : recent) {
        if (sameOrigin && input.serial <= item.after) continue;
        if (claimed.count(input.serial)) continue;
        if (auto rest = SentInputs::rest(item.text, input.text)) {
          claimed.insert(input.serial);
          item.rest = std::move(rest);
          // The rest must come after the first part. sentAt is not touched, so the timeout still
          // runs from the original sending.
          item.after = input.serial;
          item.origin = log.origin();
          sameOrigin = true;
          // Both parts may already be in the log, and then the item is settled in this same pass.
          if (const auto serial = arrival(item, true)) {
            claimed.insert(*serial);
            dropped = true;
          }
          break;
        }
      }
      if (dropped) continue;
    }
    // Testing `failed` first keeps an item from being reported again on later calls. The limit is
    // inclusive: 15 seconds fails, 14.9 does not.
    if (!item.failed && now.secondsSince(item.sentAt) >= timeout) {
      // Never dropped silently: the item stays as a failed input the user can
      // send again, and the caller tells its sender.
      item.failed = true;
      result.failed.push_back(item.id);
    }
    // The item now belongs to the current origin and waits for inputs recorded from here on.
    if (!sameOrigin) {
      item.after = log.inputSerial();
      item.origin = log.origin();
    }
    kept.push_back(std::move(item));
  }
  result.changed = kept != items_;
  items_ = std::move(kept);
  return result;
}

bool SentInputs::forgetFailed(std::optional<std::string_view> prompt) {
  if (!prompt) return false;
  const std::size_t before = items_.size();
  std::erase_if(items_,
                [&](const Item& item) { return item.failed && !holds(item.remaining(), prompt); });
  return items_.size() != before;
}

bool SentInputs::isTyped(std::string_view text, std::optional<std::string_view> box) {
  if (!box) return false;
  const std::string squeezed = btext::removingWhitespace(text);
  // An empty string is found in any box, so blank text must stop here.
  if (squeezed.empty()) return false;
  // Only the last 16 graphemes are looked for, so a box that hides the start of a long message
  // still matches.
  const std::string tail(btext::graphemeSuffix(squeezed, 16));
  return btext::removingWhitespace(*box).find(tail) != std::string::npos;
}

// A message made only of mentions may appear in the box as images, such as "[Image #1]" for
// "@a.png", so its text would not be found there.
bool SentInputs::holds(std::string_view text, std::optional<std::string_view> box) {
  if (isTyped(text, box)) return true;
  const std::vector<std::string_view> chars = btext::graphemes(text);
  const auto kinds = InputEncoder::characterKinds(chars);
  return InputEncoder::isMentionsOnly(0, kinds.size(), kinds) && PromptInput::showsOnlyImages(box);
}

// Walks `sent` while matching the transcript's non-blank graphemes in order. For "abc def" and "ab
// cd" it matches a, b, c and d, `end` becomes 5 and the rest is "ef". A mismatch, or a transcript
// that goes on past `sent`, gives nothing.
std::optional<std::string> SentInputs::rest(std::string_view sent, std::string_view transcript) {
  const std::vector<std::string_view> wanted = [&] {
    std::vector<std::string_view> out;
    for (std::string_view c : btext::graphemes(transcript)) {
      if (!btext::trimmingWhitespaceAndNewlines(c).empty()) out.push_back(c);
    }
    return out;
  }();
  // Without this, a blank transcript would count as a first part and leave the whole message as
  // the rest.
  if (wanted.empty()) return std::nullopt;
  const std::vector<std::size_t> bounds = btext::graphemeBoundaries(sent);
  std::size_t matched = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i + 1 < bounds.size() && matched < wanted.size(); ++i) {
    const std::string_view c = sent.substr(bounds[i], bounds[i + 1] - bounds[i]);
    if (btext::trimmingWhitespaceAndNewlines(c).empty()) continue;
    if (c != wanted[matched]) return std::nullopt;
    ++matched;
    end = bounds[i + 1];
  }
  if (matched < wanted.size()) return std::nullopt;
  // The trimmed view still points into `sent`, so its address gives the offset where the rest
  // begins; trailing white space is then kept by cutting from `sent` itself.
  const std::string_view after = btext::trimmingWhitespaceAndNewlines(sent.substr(end));
  if (after.empty()) return std::nullopt;
  // Only leading white space goes; the rest keeps its form.
  return std::string(sent.substr(static_cast<std::size_t>(after.data() - sent.data())));
}

}  // namespace varnel::core
