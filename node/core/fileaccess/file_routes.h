#pragma once
// FileRoutes: what the node's file routes answer, once the server has let a request in (a
// paired device, or another PC through the device network): /api/files/content, /folder and
// /tree through the file service, and /api/files/attachments through the attachment store.
// The server adapts its own request and response types to these plain values.
//
//   FileRouteRequest request{.method = "GET", .query = query, .rangeHeader = range};
//   FileRouteAnswer answer = FileRoutes::files(service, "content", request, reach);
//
// Content a browser would run (html, svg, js) is answered with "Content-Security-Policy:
// sandbox" and "X-Content-Type-Options: nosniff", so a file never acts as a page of the
// node's own origin.
//
// Thread safety: pure dispatch; the file operations block, so call it off an actor.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/core/fileaccess/attachment_store.h"
#include "node/core/fileaccess/file_service.h"

namespace varnel::core {

struct FileRouteRequest {
  std::string method;                                       // upper case
  std::map<std::string, std::string, std::less<>> query;    // decoded query items
  std::optional<std::string> rangeHeader;                   // the "range" header
  std::string_view body;                                    // borrowed from the request
};

struct FileRouteAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  static FileRouteAnswer text(int status, std::string body);
  static FileRouteAnswer json(int status, std::string body);
  std::optional<std::string> header(std::string_view name) const;
};

namespace FileRoutes {

inline constexpr std::string_view kUnsupported = "지원하지 않는 요청이에요";
inline constexpr std::string_view kPathNeeded = "path가 필요해요";

struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool fromHeader = false;  // a "range" header rather than the query's offset and length
  bool operator==(const ByteRange&) const = default;
};

// The query's "offset" (and "length", 8 MiB when missing), else a single "bytes=a-b" or
// "bytes=a-" header; nothing for anything else (suffix ranges, several ranges, b below a).
std::optional<ByteRange> range(const std::map<std::string, std::string, std::less<>>& query,
                               const std::optional<std::string>& rangeHeader);

// "attachment; filename="<name>"; filename*=UTF-8''<name, letters and digits kept, the rest
// percent-encoded>" for the last component of `path`.
std::string contentDisposition(std::string_view path);

// A ranged GET of content opened for streaming: the answer's head (status and headers, no
// body) and the bytes to send from the file.
struct RangeStream {
  FileRouteAnswer head;
  FileService::OpenRange range;
};
// For a GET of content with a range: the head and the opened range, or the whole answer
// (a refusal, or a range with no bytes). Nothing when the request has no usable range.
std::optional<std::variant<FileRouteAnswer, RangeStream>> openRanged(const FileService& service,
                                                                     const FileRouteRequest& request,
                                                                     const FileReach& reach);

// For a GET of content without a range: the head of the whole file's answer (200, its type,
// and Content-Disposition with "download") and the whole file opened, or a refusal. Nothing
// when the request names no path.
std::optional<std::variant<FileRouteAnswer, RangeStream>> openWhole(const FileService& service,
                                                                    const FileRouteRequest& request,
                                                                    const FileReach& reach);

// content, folder and tree. `reach` is the peer reach for a device-network request in the
// shell scope (its failures then read in English), else the screen reach.
FileRouteAnswer files(const FileService& service, std::string_view action,
                      const FileRouteRequest& request, const FileReach& reach);

// The session a request of /api/files/attachments needs looked up (POST, or DELETE with
// "folder"); nothing when it needs none or names no valid UUID.
std::optional<base::Uuid> attachmentSession(const FileRouteRequest& request);
// /api/files/attachments; `sessionFolder` is the folder of the workspace holding the session
// that `attachmentSession` named (nothing when no workspace holds it).
FileRouteAnswer attachments(AttachmentStore& store, const FileRouteRequest& request,
                            const std::optional<std::filesystem::path>& sessionFolder, base::Date now);

}  // namespace FileRoutes
}  // namespace varnel::core
