/*
 * Streams one HTTPS address into a newly created file and turns byte counts into the percentages a
 * banner shows. The chunk callback writes first and reports after, so a report covers bytes
 * already handed to the file. When the transfer ends, a failed write is judged first, then the
 * transfer's own failure, then the HTTP status, then the sync to disk.
 */
#include "desktop/update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files/unique_fd.h"

namespace varnel::desktop {
namespace {

TwoLanguageText unwritten() {
  return {"받은 파일을 쓰지 못했어요", "Couldn't write the downloaded file"};
}

}  // namespace

base::Result<void, TwoLanguageText> downloadTo(const std::string& url,
                                               const std::filesystem::path& file,
                                               const http::CurlHTTP::Settings& settings,
                                               const ChunkReport& onChunk) {
  auto target = url.starts_with("https://") ? http::CurlHTTP::Target::from(url) : std::nullopt;
  if (!target)
    return TwoLanguageText{"업데이트 파일의 주소가 HTTPS가 아니에요",
                           "The update file's address is not HTTPS"};
  // O_EXCL turns an existing file or symlink at this path into an error, so a retry needs the
  // earlier file removed or a new name.
  base::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.isValid()) {
    // Copied before the sentences are built, since later calls may change errno.
    const std::string why = std::strerror(errno);
    return TwoLanguageText{"받을 파일을 만들지 못했어요: " + why,
                           "Couldn't create the file to download into: " + why};
  }
  bool writeFailed = false;
  // A transfer that stalls for a minute ends; a slow one that moves goes on. Redirects stay
  // on https.
  const auto got = http::CurlHTTP::stream(
      {.url = url, .timeout = 60}, *target, settings,
      [&](std::string_view part, std::optional<std::uint64_t> total) {
        // write may take only part of a chunk.
        for (std::size_t done = 0; done < part.size();) {
          const ssize_t wrote = ::write(fd.get(), part.data() + done, part.size() - done);
          if (wrote <= 0) {
            writeFailed = true;
            return false;
          }
          done += static_cast<std::size_t>(wrote);
        }
        if (onChunk) onChunk(part.size(), total);
        return true;
      });
  // Comes before got.failure, so a local write error gets its own sentence whatever the transfer
  // reports.
  if (writeFailed) return unwritten();
  if (got.failure)
    return TwoLanguageText{"새 버전을 받지 못했어요: " + *got.failure,
                           "Couldn't download the new version: " + *got.failure};
  if (got.status < 200 || got.status > 299) {
    const std::string why = "HTTP " + std::to_string(got.status);
    return TwoLanguageText{"새 버전을 받지 못했어요: " + why,
                           "Couldn't download the new version: " + why};
  }
  // Brings out delayed write errors before success is reported.
  if (::fsync(fd.get()) != 0) return unwritten();
  return {};
}

std::optional<unsigned> nextPercent(std::uint64_t received, std::optional<std::uint64_t> total,
                                    unsigned lastShown) {
  if (!total || *total == 0) return std::nullopt;
  const auto percent = static_cast<unsigned>(received * 100 / *total);
  // After 96 nothing more is shown, since 100 is below 101.
  if (percent < lastShown + 5) return std::nullopt;
  return percent;
}

}  // namespace varnel::desktop
