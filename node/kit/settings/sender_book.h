#pragma once
// SenderBook: which share guest typed each user message of a shared session, kept for good
// so the chat names them after a restart too. One small file per session in the folder
// "senders" of the data folder, named by the session's id in lower case with ".json": a
// compact JSON object of chat item id → the guest's display name, sorted keys. A session
// with no names has no file.
//
//   SenderBook book{.directory = dataDir / "senders"};
//   book.adopt(SenderBook::load(book.directory));      // on the blocking pool, then here
//   if (book.add({{"u7", "Mina"}}, session))           // true: the session's names changed
//     SenderBook::write(book.names[session], SenderBook::fileOf(book.directory, session), log);
//
// Thread safety: a plain value, changed on one actor; `load` and `write` do blocking file
// I/O and touch no book.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

struct SenderBook {
  // Chat item id of a user message → display name of the guest who typed it.
  using Names = std::map<std::string, std::string>;

  static constexpr std::string_view kFolderName = "senders";
  // "보낸 사람을 저장하지 못했어요 (" + file name + "): " + the error.
  static constexpr std::string_view kSaveFailed = "보낸 사람을 저장하지 못했어요 (";

  std::filesystem::path directory;
  std::map<base::Uuid, Names> names;

  // The file of one session in `folder`.
  static std::filesystem::path fileOf(const std::filesystem::path& folder, const base::Uuid& session);

  // Every session file in the folder: names that are no UUID (either letter case) with
  // ".json", unreadable files, files that are no JSON object of texts, and empty ones are
  // skipped and left on disk; two files of one session (letter case) load as one, the
  // later listed winning. A folder that cannot be listed gives nothing. Blocking I/O.
  static std::map<base::Uuid, Names> load(const std::filesystem::path& folder);
  // Replaces the session's file with `names` (creating the folder), or deletes it when
  // `names` is empty. A failure is logged at ERROR and not retried. Blocking I/O.
  static void write(const Names& names, const std::filesystem::path& file,
                    const platform::LogLines& log);

  // Merges what was loaded: for the same item id what is in memory already wins; sessions
  // only in memory stay as they are.
  void adopt(const std::map<base::Uuid, Names>& loaded);
  // Merges new pairs into the session's names (a new pair replaces one with the same id).
  // True when the names changed.
  bool add(const Names& pairs, const base::Uuid& session);
  void forget(const base::Uuid& session) { names.erase(session); }
};

}  // namespace varnel::kit
