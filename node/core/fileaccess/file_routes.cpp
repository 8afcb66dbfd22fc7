/*
 * Turns a decoded file request into a status, headers and body, calling the file service or the
 * attachment store and mapping their errors to answers. A content GET is first tried as a range
 * and then opened whole; both opens yield either a finished answer or a head plus an open file, so
 * a caller can stream the bytes or, as files does, read them into the body. Attachment requests
 * take two steps: attachmentSession names the session, the caller looks up its folder, and
 * attachments takes the result. Nothing here is kept between calls.
 */
#include "node/core/fileaccess/file_routes.h"

#include <charconv>
#include <cstdio>

#include "base/files/checked_files.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::core {

using ServiceKind = FileService::Problem::Kind;

namespace {

// Strict parse: the whole text must be one number that fits 64 bits, so "12x", "" and an
// overflowing value all give nothing.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  // from_chars accepts a minus sign but not a plus, so "+5" needs its sign dropped to read as 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it can't use, so comparing the end is what
  // refuses "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Null means the key is missing, which callers treat differently from a present but empty value.
// The pointer leads into the request's own map, so it must not outlive the request.
const std::string* queryItem(const FileRouteRequest& request, std::string_view key) {
  auto found = request.query.find(key);
  return found == request.query.end() ? nullptr : &found->second;
}

// Splits at both separators, whatever the platform, after dropping trailing ones: "/a/b/" gives
// "b". A path of "/" alone gives an empty name.
std::string lastPathName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The status is the same for both audiences; only the wording changes with `shell`.
FileRouteAnswer problemAnswer(const FileService::Problem& problem, bool shell) {
  return FileRouteAnswer::text(problem.httpStatus(), shell ? problem.shellText() : problem.text());
}

// A file a browser would run gets no power over the node's origin.
void addContentHeaders(FileRouteAnswer& answer, const std::string& type) {
  answer.headers.emplace_back("Content-Type", type);
  answer.headers.emplace_back("Cache-Control", "no-store");
  // Without nosniff a browser could guess a runnable type from the bytes of a file declared as
  // harmless text, and the check on the declared type below would not cover it.
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (FileService::isActiveContent(type)) answer.headers.emplace_back("Content-Security-Policy", "sandbox");
}

// `status` counts only when encoding succeeds; a value that can't be encoded becomes a 500 with
// the encoder's message.
template <class T>
FileRouteAnswer wireAnswer(int status, const T& value) {
  auto text = wire::encodeWire(value);
  if (text.isError()) return FileRouteAnswer::text(500, text.error().message);
  return FileRouteAnswer::json(status, text.releaseValue());
}

// An offset mismatch is answered with the upload's status as JSON, not with text, so the client
// can read how much has arrived and go on from there. With 3 bytes received, a piece sent at
// offset 5 gets a 409 whose status says 3.
FileRouteAnswer storeFailureAnswer(const AttachmentStore::Failure& failure) {
  if (failure.kind == AttachmentStore::Failure::Kind::OffsetMismatch && failure.status) {
    return wireAnswer(409, *failure.status);
  }
  return FileRouteAnswer::text(failure.httpStatus(), failure.message());
}

}  // namespace

FileRouteAnswer FileRouteAnswer::text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

FileRouteAnswer FileRouteAnswer::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Compares names exactly, case included, and returns a copy of the first match.
std::optional<std::string> FileRouteAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace FileRoutes {

std::optional<ByteRange> range(const std::map<std::string, std::string, std::less<>>& query,
                               const std::optional<std::string>& rangeHeader) {
  // The query wins over the header, but only with a usable offset: an empty, unreadable or
  // negative one falls through to the header as if it were missing.
  if (auto offset = query.find("offset"); offset != query.end() && !offset->second.empty()) {
    const auto start = parseInt64(offset->second);
    if (start && *start >= 0) {
      std::int64_t length = FileService::kMaxRangeBytes;
      if (auto given = query.find("length"); given != query.end()) {
        // A negative length becomes 0, an empty range, while an unreadable one keeps the default.
        if (auto parsed = parseInt64(given->second)) length = std::max<std::int64_t>(*parsed, 0);
      }
      return ByteRange{*start, length, false};
    }
  }
  if (!rangeHeader) return std::nullopt;
  std::string_view text = *rangeHeader;
  // A comma means several ranges, which would need a multipart answer. Returning nothing makes
  // files serve the whole content instead.
  if (!text.starts_with("bytes=") || text.find(',') != std::string_view::npos) return std::nullopt;
  text.remove_prefix(6);
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // In the suffix form "bytes=-500" the text before the dash is empty, so the parse fails here and
  // no range results.
  const auto start = parseInt64(text.substr(0, dash));
  if (!start || *start < 0) return std::nullopt;
  const std::string_view endText = text.substr(dash + 1);
  // An open end is still bounded, so one request never asks for more than kMaxRangeBytes;
  // Content-Range tells the client where to continue.
  if (endText.empty()) return ByteRange{*start, FileService::kMaxRangeBytes, true};
  const auto end = parseInt64(endText);
  // The INT64_MAX check protects the sum below: with a start of 0, adding 1 to that end would
  // overflow.
  if (!end || *end < *start || *end == INT64_MAX) return std::nullopt;
  // Both ends are inclusive in the header, hence the added 1: "bytes=2-3" is offset 2, length 2.
  return ByteRange{*start, *end - *start + 1, true};
}

// Builds two forms of the name in one pass: `encoded` for filename* and `plain` for filename.
// Names that are empty or not valid UTF-8 get the fixed name "file".
std::string contentDisposition(std::string_view path) {
  const std::string name = lastPathName(path);
  // Must come before the loop, which decodes scalar by scalar and relies on each scalar's length
  // to advance.
  if (!base::text::isValidUtf8(name)) return "attachment; filename*=UTF-8''file";
  std::string encoded;
  std::string plain;
  for (size_t i = 0; i < name.size();) {
    const auto scalar = base::text::decodeScalar(name, i);
    const std::string_view bytes(name.data() + i, scalar.length);
    // Letters and numbers of any script stay as raw UTF-8; everything else is encoded, even a dot
    // (%2E) or a space (%20).
    if (base::text::isLetter(scalar.value) || base::text::isNumber(scalar.value)) {
      encoded += bytes;
    } else {
      for (const char byte : bytes) {
        // Room for the percent sign, two hex digits and the terminating zero.
        char hex[4];
        // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to a
        // negative int and print more than two digits.
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(byte));
        encoded += hex;
      }
    }
    // The plain form for clients that read only "filename": no quote, backslash or control.
    const bool unsafe = scalar.value < 0x20 || scalar.value == 0x7F || scalar.value == '"' || scalar.value == '\\';
    // A quote would end the quoted filename early and a line break would end the header, so each
    // becomes an underscore.
    plain += unsafe ? std::string("_") : std::string(bytes);
    i += scalar.length;
  }
  if (encoded.empty()) return "attachment; filename*=UTF-8''file";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// The path is checked before method and action, so a request without one gets 400 even where the
// combination would be a 405.
FileRouteAnswer files(const FileService& service, std::string_view action, const FileRouteRequest& request,
                      const FileReach& reach) {
  const std::string* path = queryItem(request, "path");
  if (path == nullptr) return FileRouteAnswer::text(400, std::string(kPathNeeded));
  const bool shell = reach.peer;
  if (request.method == "GET" && action == "content") {
    auto opened = openRanged(service, request, reach);
    // openRanged gives nothing when there is no usable range. openWhole gives nothing only without
    // a path, which was refused above, so `opened` holds a value from here on.
    if (!opened) opened = openWhole(service, request, reach);
    if (auto* answer = std::get_if<FileRouteAnswer>(&*opened)) return std::move(*answer);
    auto& stream = std::get<RangeStream>(*opened);
    // Reads the whole slice into memory. A caller that wants to stream uses openRanged and
    // openWhole directly and sends the bytes from the file itself.
    auto bytes =
        base::readAt(stream.range.file->get(), static_cast<std::uint64_t>(stream.range.start),
                     static_cast<std::uint64_t>(stream.range.count));
    if (bytes.isError()) return problemAnswer(FileService::Problem::other(bytes.error()), shell);
    stream.head.body = bytes.releaseValue();
    return std::move(stream.head);
  }
  if (request.method == "PUT" && action == "content") {
    auto wrote = service.write(*path, request.body);
    if (wrote.isError()) return problemAnswer(wrote.error(), shell);
    return {204, {}, {}};
  }
  if (request.method == "POST" && action == "folder") {
    auto made = service.makeDirectory(*path);
    if (made.isError()) return problemAnswer(made.error(), shell);
    return {204, {}, {}};
  }
  if (request.method == "GET" && action == "tree") {
    const std::string* all = queryItem(request, "all");
    // Only the exact value "1" asks for everything; "true" or an empty value counts as no.
    auto tree = service.tree(*path, all != nullptr && *all == "1", reach);
    if (tree.isError()) return problemAnswer(tree.error(), shell);
    return wireAnswer(200, tree.value());
  }
  return FileRouteAnswer::text(405, std::string(kUnsupported));
}

// Checks the method but not the action, so the caller must already know that the request is for
// content.
std::optional<std::variant<FileRouteAnswer, RangeStream>> openRanged(const FileService& service,
                                                                     const FileRouteRequest& request,
                                                                     const FileReach& reach) {
  const std::string* path = queryItem(request, "path");
  if (path == nullptr || request.method != "GET") return std::nullopt;
  const auto wanted = range(request.query, request.rangeHeader);
  if (!wanted) return std::nullopt;
  auto opened = service.openRange(*path, wanted->offset, wanted->length, reach);
  if (opened.isError()) return problemAnswer(opened.error(), reach.peer);
  RangeStream stream{{}, opened.releaseValue()};
  // `slice` and `head` refer into `stream`, so it may be moved only after the last use of both.
  const auto& slice = stream.range;
  FileRouteAnswer& head = stream.head;
  // A header range past the end is unsatisfiable for HTTP clients (video players, curl); the
  // query form keeps its empty 206 for the node's own readers.
  head.status = slice.count == 0 && wanted->fromHeader && wanted->offset >= slice.total ? 416 : 206;
  addContentHeaders(head, slice.contentType);
  head.headers.emplace_back("Content-Range",
                            slice.count > 0 ? "bytes " + std::to_string(slice.start) + "-" +
                                                  std::to_string(slice.start + slice.count - 1) + "/" +
                                                  std::to_string(slice.total)
                                            : "bytes */" + std::to_string(slice.total));
  head.headers.emplace_back("Accept-Ranges", "bytes");
  // The version the bytes are of: a reader that takes a file in several ranges (another
  // PC's pull) sees it change between them, even when its size stays.
  head.headers.emplace_back("ETag", "\"" + std::to_string(slice.modified) + "-" + std::to_string(slice.total) + "\"");
  // With no bytes to send, the head alone is the complete answer and the caller has nothing to
  // stream.
  if (slice.count == 0) return std::variant<FileRouteAnswer, RangeStream>(std::move(head));
  return std::variant<FileRouteAnswer, RangeStream>(std::move(stream));
}

// Leaves the status at the 200 that FileRouteAnswer starts with. The method is not looked at, so
// the caller must have matched a GET of content.
std::optional<std::variant<FileRouteAnswer, RangeStream>> openWhole(const FileService& service,
                                                                    const FileRouteRequest& request,
                                                                    const FileReach& reach) {
  const std::string* path = queryItem(request, "path");
  if (path == nullptr) return std::nullopt;
  auto opened = service.openWhole(*path, reach);
  if (opened.isError()) return problemAnswer(opened.error(), reach.peer);
  RangeStream stream{{}, opened.releaseValue()};
  addContentHeaders(stream.head, stream.range.contentType);
  // The presence of the key is enough; its value is ignored.
  if (request.query.contains("download"))
    stream.head.headers.emplace_back("Content-Disposition", contentDisposition(*path));
  // An empty file is a finished answer, as with an empty range.
  if (stream.range.count == 0)
    return std::variant<FileRouteAnswer, RangeStream>(std::move(stream.head));
  return std::variant<FileRouteAnswer, RangeStream>(std::move(stream));
}

// Call this first and pass the folder of the session it names to attachments. PUT, GET and a
// DELETE without "folder" work by upload id and get nothing here.
std::optional<base::Uuid> attachmentSession(const FileRouteRequest& request) {
  const bool folderMode = request.query.contains("folder") && (request.method == "POST" || request.method == "DELETE");
  if (!folderMode && request.method != "POST") return std::nullopt;
  const std::string* session = queryItem(request, "session");
  if (session == nullptr) return std::nullopt;
  return base::Uuid::parse(*session);
}

// Dispatches on method, with "folder" requests first: a DELETE with "folder" drops a folder, one
// without it drops an upload.
FileRouteAnswer attachments(AttachmentStore& store, const FileRouteRequest& request,
                            const std::optional<std::filesystem::path>& sessionFolder, base::Date now) {
  const std::string* folder = queryItem(request, "folder");
  const std::string* name = queryItem(request, "name");
  const std::string* size = queryItem(request, "size");
  const std::string* upload = queryItem(request, "upload");
  const auto sessionNeeded = FileRouteAnswer::text(400, "세션(session)이 필요해요");
  const auto noSession = FileRouteAnswer::text(404, "이 PC에 없는 세션이에요");
  const auto nameNeeded = FileRouteAnswer::text(400, "이름(name)과 크기(size)가 필요해요");
  const auto session = attachmentSession(request);
  // Dereferences sessionFolder, session, name and size unchecked, so each path to it must have
  // tested all four first.
  auto start = [&](std::optional<std::string> container) {
    auto begun = store.begin({.folder = *sessionFolder, .session = *session, .name = *name,
                              .size = *parseInt64(*size), .container = std::move(container)},
                             now);
    if (begun.isError()) return storeFailureAnswer(begun.error());
    return wireAnswer(201, begun.value());
  };
  // The null test on size has to precede the parse. A negative size passes here and is left to the
  // store to refuse.
  const bool nameAndSize = name != nullptr && !name->empty() && size != nullptr && parseInt64(*size);

  if (folder != nullptr && (request.method == "POST" || request.method == "DELETE")) {
    if (!session) return sessionNeeded;
    if (!sessionFolder) return noSession;
    if (request.method == "DELETE") {
      store.removeFolder(*sessionFolder, *folder, std::nullopt);
      return {204, {}, {}};
    }
    // Without a name, a folder POST reserves the folder; with a name it starts an upload into that
    // folder.
    if (name == nullptr) {
      if (folder->empty()) return FileRouteAnswer::text(400, "폴더 이름(folder)이 필요해요");
      auto reserved = store.reserveFolder(*sessionFolder, *folder, std::nullopt);
      if (reserved.isError()) return storeFailureAnswer(reserved.error());
      return wireAnswer(201, reserved.value());
    }
    if (!nameAndSize) return nameNeeded;
    return start(*folder);
  }
  if (request.method == "POST") {
    if (!session) return sessionNeeded;
    if (!nameAndSize) return nameNeeded;
    if (!sessionFolder) return noSession;
    return start(std::nullopt);
  }
  if (request.method == "PUT") {
    const std::string* offset = queryItem(request, "offset");
    // A missing and an unreadable offset both end up as nothing and share one refusal.
    const auto at = offset == nullptr ? std::nullopt : parseInt64(*offset);
    if (upload == nullptr || !at) return FileRouteAnswer::text(400, "올리기(upload)와 위치(offset)가 필요해요");
    auto appended = store.append(*upload, *at, request.body);
    if (appended.isError()) return storeFailureAnswer(appended.error());
    return wireAnswer(200, appended.value());
  }
  if (request.method == "GET") {
    // A missing upload id is answered like an unknown one, as not found.
    auto status = upload == nullptr ? std::nullopt : store.status(*upload);
    if (!status) return storeFailureAnswer(AttachmentStore::Failure::of(AttachmentStore::Failure::Kind::NotFound));
    return wireAnswer(200, *status);
  }
  if (request.method == "DELETE") {
    if (upload == nullptr) return FileRouteAnswer::text(400, "올리기(upload)가 필요해요");
    store.remove(*upload);
    return {204, {}, {}};
  }
  return FileRouteAnswer::text(405, std::string(kUnsupported));
}

}  // namespace FileRoutes
}  // namespace varnel::core
