#include "desktop/requests/notices.h"

#include <cstdint>
#include <cstdio>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "desktop/nav/url.h"

namespace varnel::desktop {
namespace {

constexpr std::size_t kMaxNotices = 4;
constexpr std::size_t kMaxWithdrawals = 50;
constexpr std::size_t kMaxNoticeCharacters = 240;

std::optional<std::string> firstValue(std::string_view query, std::string_view key) {
  for (auto& [name, value] : queryPairs(query))
    if (name == key) return value;
  return std::nullopt;
}

// A member that must be a string (required) or may be absent, a string or null (optional).
bool readString(const base::WireJSON& object, std::string_view key, std::string& out) {
  const base::WireJSON* member = object[key];
  if (!member || !member->isString()) return false;
  out = *member->stringValue();
  return true;
}

bool readOptionalString(const base::WireJSON& object, std::string_view key,
                        std::optional<std::string>& out) {
  const base::WireJSON* member = object[key];
  if (!member || member->isNull()) return true;
  if (!member->isString()) return false;
  out = *member->stringValue();
  return true;
}

bool readBool(const base::WireJSON& object, std::string_view key, bool& out) {
  const base::WireJSON* member = object[key];
  if (!member) return true;
  if (!member->isBool()) return false;
  out = *member->boolValue();
  return true;
}

std::optional<Notice> noticeOf(const base::WireJSON& value) {
  // A key given twice counts once, by its first occurrence (the parser keeps that one).
  if (!value.isObject()) return std::nullopt;
  Notice notice;
  if (!readString(value, "machine", notice.machine) ||
      !readString(value, "session", notice.session) ||
      !readBool(value, "external", notice.external) || !readString(value, "title", notice.title) ||
      !readString(value, "body", notice.body) || !readBool(value, "sound", notice.sound) ||
      !readOptionalString(value, "id", notice.id) || !readOptionalString(value, "tag", notice.tag))
    return std::nullopt;
  return notice;
}

std::vector<Notice> noticesOf(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = base::WireJSON::parse(*text);
  if (parsed.isError() || !parsed.value().isArray()) return {};
  std::vector<Notice> out;
  for (const base::WireJSON& element : *parsed.value().arrayValue()) {
    auto notice = noticeOf(element);
    if (!notice) return {};
    if (out.size() < kMaxNotices) out.push_back(std::move(*notice));
  }
  return out;
}

std::vector<std::string> withdrawalsOf(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = base::WireJSON::parse(*text);
  if (parsed.isError() || !parsed.value().isArray()) return {};
  std::vector<std::string> tags;
  for (const base::WireJSON& element : *parsed.value().arrayValue())
    if (!element.isString()) return {};
  for (const base::WireJSON& element : *parsed.value().arrayValue())
    if (!element.stringValue()->empty() && tags.size() < kMaxWithdrawals)
      tags.push_back(*element.stringValue());
  return tags;
}

}  // namespace

std::optional<NoticeRequest> noticeRequest(std::string_view path, std::string_view query) {
  if (path != "/show" && path != "/dismiss") return std::nullopt;
  NoticeRequest request;
  if (path == "/show") request.show = noticesOf(firstValue(query, "n"));
  request.withdraw = withdrawalsOf(firstValue(query, "d"));
  return request;
}

std::string clipNoticeText(std::string_view text) {
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(text);
  std::size_t offset = 0;
  for (std::size_t count = 0; offset < trimmed.size(); ++count) {
    if (count == kMaxNoticeCharacters) return std::string(trimmed.substr(0, offset)) + "…";
    offset += base::text::decodeScalar(trimmed, offset).length;
  }
  return std::string(trimmed);
}

std::string noticeTag(std::string_view tag) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : tag) hash = (hash ^ byte) * 0x100000001b3ULL;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

std::string markupEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string noticeClickScript(const Notice& notice) {
  base::WireJSON payload = base::WireJSON::object();
  payload.set("external", base::WireJSON::boolean(notice.external));
  if (notice.id) payload.set("id", base::WireJSON::string(*notice.id));
  payload.set("machine", base::WireJSON::string(notice.machine));
  payload.set("session", base::WireJSON::string(notice.session));
  auto written = base::writeJson(payload);
  return "window.varnelOpenNotice && window.varnelOpenNotice(" +
         (written.isError() ? std::string("{}") : written.value()) + ")";
}

}  // namespace varnel::desktop
