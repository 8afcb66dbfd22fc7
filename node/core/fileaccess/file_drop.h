#pragma once
// FileDrop: a pull sink into a plain folder of this PC. Received files get free names
// ("report (2).pdf"), large files are written under a temporary name beginning
// ".varnel-part-" beside their place and moved there when complete, and a pulled folder gets
// a free folder name ("photos (2)"). Names are never overwritten. With a `PartFileBook`, each
// part file is written down there before it is made and struck out once it is gone, so the
// node's next start removes what a crash left. The folders of a pulled folder it made are
// remembered; one a person removed since is made again, once, when a file cannot be put there.
//
//   auto drop = FileDrop::prepare("/home/me/Downloads", book);  // makes the folder if needed
//   auto pull = AttachmentPull::create({.sink = drop.value(), ...}, items);
//
// Failures read in English (the agent reads them), except a full disk, a failed write of a
// whole file and pieces out of step, which are attachment-store failures.
//
// Threading contract: thread-safe; the lock guards the uploads and the known folders and is
// never held during a file operation. Every operation blocks on the file system.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/fileaccess/attachment_pull.h"
#include "node/core/fileaccess/known_folders.h"
#include "node/core/fileaccess/part_file_book.h"

namespace varnel::core {

class FileDrop final : public PullSink {
 public:
  // The folder, made with its parents when missing; a failure when a file holds its place.
  static PullOutcome<std::shared_ptr<FileDrop>> prepare(const std::filesystem::path& folder,
                                                        std::shared_ptr<PartFileBook> parts = nullptr);
  // The last "/"- or "\"-separated part of a name, made safe; "file" when nothing is left.
  static std::string safeName(std::string_view name);
  // "report (2).pdf" for n = 2; a folder or a name without a short alphanumeric extension
  // gets " (n)" at its end.
  static std::string numbered(std::string_view name, int n, bool isFolder);

  PullOutcome<wire::WireAttachment> storeWhole(const std::string& name, std::string_view data,
                                               const std::optional<std::string>& in) override;
  PullOutcome<Begun> begin(const std::string& name, std::int64_t size,
                           const std::optional<std::string>& in) override;
  PullOutcome<std::optional<wire::WireAttachment>> append(const std::string& id, std::int64_t offset,
                                                          std::string_view data) override;
  void remove(const std::string& id) override;
  PullOutcome<std::string> reserveFolder(const std::string& name) override;
  void removeFolder(const std::string& name) override;
  wire::WireAttachment folderAttachment(const std::string& name, std::int64_t size,
                                        std::int64_t files) const override;

 private:
  struct Part {
    std::filesystem::path file;
    std::filesystem::path directory;
    std::string name;
    std::int64_t size = 0;
    std::vector<std::string> prefix;
  };
  struct Place {
    std::filesystem::path directory;
    std::string name;
    std::vector<std::string> prefix;
  };
  FileDrop(std::filesystem::path folder, std::shared_ptr<PartFileBook> parts)
      : folder_(std::move(folder)), partBook_(std::move(parts)) {}
  void struckOut(const std::filesystem::path& file);
  PullOutcome<Place> place(const std::string& name, const std::optional<std::string>& in);
  // `write` into the place of `name`; when it fails because the folder it goes to was removed
  // by hand since the drop made it, the folders are made again and `write` runs once more.
  template <class Write>
  auto placedWrite(const std::string& name, const std::optional<std::string>& in, Write write);
  // Whether `directory`, a folder of the pulled folder `in`, is gone; then the drop forgets
  // the pulled folder's folders and makes the pulled folder again.
  bool madeAgainIfGone(const std::filesystem::path& directory, const std::optional<std::string>& in);
  PullOutcome<wire::WireAttachment> finish(const std::string& id);
  wire::WireAttachment attachment(const std::vector<std::string>& components, std::int64_t size) const;

  const std::filesystem::path folder_;
  const std::shared_ptr<PartFileBook> partBook_;
  std::mutex lock_;
  std::map<std::string, Part> parts_;
  KnownFolders knownFolders_;
};

}  // namespace varnel::core
