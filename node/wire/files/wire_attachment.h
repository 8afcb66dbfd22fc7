#pragma once
// Files attached to messages and files copied into a session from another PC, as
// they travel between a node and its clients:
//
//   WireAttachedFile      one file or folder a client attaches to "session.send"
//   WireAttachment        an attachment as a chat segment shows it
//   WireAttachmentUpload  the progress of one chunked upload into a session
//   WireAttachPlace       where pulled files go inside the receiving session's folder
//   WireAttachPull        the live state of one pull from another PC ("attachPull");
//                         its Item also reports remote copies (wire_copy.h)
//
// Every record is a JSON object whose keys are its field names; optional fields
// are written only when present and read a missing key or null as absent.
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

struct WireAttachedFile {
  std::string path{};     // the file's or folder's path on the node
  std::string mention{};  // the @-mention text by which the message refers to it
  std::optional<bool> isDirectory{};
  bool operator==(const WireAttachedFile&) const = default;
};

struct WireAttachment {
  std::string name{};                  // last path component, as shown
  std::string path{};                  // the path it was attached under
  std::string mention{};               // the @-mention text in the chat
  std::optional<std::int64_t> size{};  // bytes; for a folder all its files together
  bool isImage = false;                // the name has an image extension
  std::optional<bool> isDirectory{};
  std::optional<std::int64_t> files{};  // number of files of an attached folder
  std::optional<bool> missing{};        // true when the entry no longer exists

  // Absent counts as false.
  bool isMissing() const { return missing == true; }
  bool isFolder() const { return isDirectory == true; }

  bool operator==(const WireAttachment&) const = default;
};

struct WireAttachmentUpload {
  // The largest piece one upload request may carry (8 MiB).
  static constexpr std::int64_t maxChunk = 8388608;

  std::string id{};
  std::string name{};
  std::int64_t size = 0;                       // total bytes the client announced
  std::int64_t received = 0;                   // bytes stored so far
  std::optional<WireAttachment> attachment{};  // once every byte has arrived
  bool operator==(const WireAttachmentUpload&) const = default;
};

struct WireAttachPlace {
  std::optional<std::string> subfolder{};  // inside the receiving session's folder
  std::optional<bool> includeAll{};        // true: copy folders without the skip rules

  // The place itself when it says something (a non-empty subfolder, or
  // includeAll true); nothing otherwise. A blank subfolder counts as non-empty.
  std::optional<WireAttachPlace> nonEmpty() const;

  // ".varnel/attachments/" + machine: the folder, relative to a session's
  // folder, that by default receives what is copied from that PC.
  static std::string fromMachine(std::string_view machine);

  bool operator==(const WireAttachPlace&) const = default;
};

struct WireAttachPull {
  struct Item {
    enum class State { Waiting, Copying, Done, Failed, Canceled, Confirm };

    std::string source{};                // the path on the source PC
    std::string name{};                  // the name under which the entry is stored
    std::optional<std::int64_t> size{};  // total bytes, once known
    std::int64_t received = 0;
    State state = State::Waiting;
    std::optional<WireAttachment> attachment{};  // the stored result
    std::optional<std::string> error{};          // why the item failed
    std::optional<bool> isDirectory{};
    std::optional<std::int64_t> files{};
    std::optional<std::int64_t> doneFiles{};
    std::optional<std::int64_t> failedFiles{};
    std::optional<std::vector<std::string>> failures{};
    std::optional<std::vector<std::string>> skipped{};

    // Done, failed and canceled are final; the others are not.
    bool isFinal() const;

    bool operator==(const Item&) const = default;
  };

  std::string request{};  // the client's id for its "attach.fromMachine"
  base::Uuid session{};   // the session that receives the files
  std::string machine{};  // the PC the entries are copied from
  std::vector<Item> items{};

  // True when no item is waiting, copying or waiting for confirmation; a pull
  // without items is finished.
  bool isFinished() const;

  bool operator==(const WireAttachPull&) const = default;
};

// Raw texts: "waiting", "copying", "done", "failed", "canceled" (one l), "confirm".
std::span<const base::EnumName<WireAttachPull::Item::State>> enumNames(WireAttachPull::Item::State);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAttachedFile&);
base::WireJSON wireEncode(const WireAttachedFile&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAttachment&);
base::WireJSON wireEncode(const WireAttachment&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAttachmentUpload&);
base::WireJSON wireEncode(const WireAttachmentUpload&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAttachPlace&);
base::WireJSON wireEncode(const WireAttachPlace&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAttachPull::Item&);
base::WireJSON wireEncode(const WireAttachPull::Item&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAttachPull&);
base::WireJSON wireEncode(const WireAttachPull&, const base::CodingOptions&);

}  // namespace varnel::wire
