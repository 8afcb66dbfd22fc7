/*
 * Feeds a recording to a screen piece by piece and compares the rows after each one. readCapture
 * trims trailing spaces from its rows, because the screen's lines have none either and sameRows
 * compares exactly.
 */
#include "node/kit/terminal/headless_replay.h"

namespace varnel::kit::HeadlessReplay {

bool sameRows(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto used = [](const std::vector<std::string>& rows) {
    std::size_t n = rows.size();
    while (n > 0 && rows[n - 1].empty()) --n;
    return n;
  };
  const std::size_t n = used(a);
  if (n != used(b)) return false;
  // From the bottom: the input box and the mode line change most often.
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::optional<std::size_t> feedUntil(HeadlessScreen& screen, std::string_view stream,
                                     std::size_t offset, const std::vector<std::string>& capture) {
  std::size_t at = offset;
  while (at < stream.size()) {
    // The search starts one past `at`, since a piece usually begins with the ESC found last time;
    // from `at` itself it would be empty and the loop would stand still.
    std::size_t end = stream.find('\x1b', at + 1);
    if (end == std::string_view::npos) end = stream.size();
    screen.feed(stream.substr(at, end - at));
    at = end;
    if (sameRows(screen.lines(), capture)) return at;
  }
  return std::nullopt;
}

std::vector<std::string> readCapture(std::string_view text) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string row(text.substr(at, end - at));
    const std::size_t last = row.find_last_not_of(' ');
    // A row of spaces alone becomes empty, which lets sameRows ignore it at the bottom.
    row.resize(last == std::string::npos ? 0 : last + 1);
    rows.push_back(std::move(row));
    at = end + 1;
  }
  return rows;
}

}  // namespace varnel::kit::HeadlessReplay
