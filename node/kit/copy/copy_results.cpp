#include "node/kit/copy/copy_results.h"

namespace varnel::kit::CopyResults {

namespace {

using Item = wire::WireAttachPull::Item;
using CopyAnswer = core::RemoteCopy::Result;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool holdsHangulSyllable(std::string_view text) {
  // U+AC00..U+D7A3 encode as EA B0 80 .. ED 9E A3 in UTF-8.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0xEA || lead > 0xED) continue;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const char32_t code = ((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if ((second & 0xC0u) == 0x80u && code >= 0xAC00 && code <= 0xD7A3) return true;
  }
  return false;
}

std::string agentWording(std::string_view text) {
  std::string out(text);
  replaceAll(out, " (링크)", " (link)");
  replaceAll(out, " (읽지 못함)", " (unreadable)");
  if (holdsHangulSyllable(out)) return "could not copy";
  return out;
}

CopyAnswer result(const Facts& facts, const std::vector<Item>& items, CopyAnswer::State state) {
  CopyAnswer out{.state = state,
             .direction = facts.direction,
             .transfer = facts.transfer,
             .machine = facts.machine,
             .paths = facts.paths,
             .folder = facts.folder,
             .files = {},
             .skipped = {},
             .failed = {},
             .bytes = 0,
             .total = std::nullopt,
             .elapsed = facts.elapsed,
             .source = facts.source,
             .next = std::nullopt};
  bool sized = !items.empty();
  std::int64_t total = 0;
  for (const Item& item : items) {
    if (item.state == Item::State::Done && item.attachment)
      out.files.push_back({.from = item.source,
                           .path = item.attachment->path,
                           .isFolder = item.attachment->isDirectory.value_or(false)});
    if (item.skipped)
      for (const std::string& entry : *item.skipped) out.skipped.push_back(item.source + "/" + agentWording(entry));
    if (item.state == Item::State::Failed || item.state == Item::State::Canceled)
      out.failed.push_back(item.source + ": " + (item.error ? agentWording(*item.error) : std::string("not copied")));
    out.bytes += item.state == Item::State::Done && item.size ? std::max(*item.size, item.received) : item.received;
    if (item.size) total += *item.size;
    else sized = false;
  }
  for (const Item& item : items)
    if (item.failures)
      for (const std::string& entry : *item.failures) out.failed.push_back(item.source + "/" + agentWording(entry));
  if (sized) out.total = total;
  if (state == CopyAnswer::State::Copying) {
    out.next = "Still copying; this is not an error. Each call returns within about " +
               std::to_string(facts.callSlice) +
               " seconds so the request is not cut off. Call varnel_files_wait with this transfer now, in this "
               "same turn, until it returns done.";
  } else {
    std::string next = facts.direction == core::RemoteCopy::Direction::Get
                           ? std::string("The files are on this PC now at the paths in files.")
                           : "The files are on " + facts.machine +
                                 " now at the paths in files. Use those paths there, for example with varnel_run.";
    if (!out.skipped.empty())
      next += " Skipped folders like node_modules or .git were not copied; pass includeAll: true if they are needed.";
    out.next = std::move(next);
  }
  return out;
}

std::string nothingCopied(const std::vector<Item>& items) {
  for (const Item& item : items)
    if (item.error) return "No file was copied: " + item.source + ": " + agentWording(*item.error);
  return "No file was copied.";
}

}  // namespace varnel::kit::CopyResults
