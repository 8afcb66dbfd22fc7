#include "desktop/update/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files/unique_fd.h"

namespace varnel::desktop {
namespace {

struct Transfer {
  int fd = -1;
  CURL* curl = nullptr;
  const ChunkReport* onChunk = nullptr;
  bool writeFailed = false;
};

size_t onData(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t bytes = size * count;
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t wrote = ::write(transfer->fd, data + done, bytes - done);
    if (wrote <= 0) {
      transfer->writeFailed = true;
      return 0;
    }
    done += static_cast<std::size_t>(wrote);
  }
  curl_off_t length = -1;
  std::optional<std::uint64_t> total;
  if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    total = static_cast<std::uint64_t>(length);
  if (*transfer->onChunk) (*transfer->onChunk)(bytes, total);
  return bytes;
}

TwoLanguageText unwritten() {
  return {"받은 파일을 쓰지 못했어요", "Couldn't write the downloaded file"};
}

}  // namespace

base::Result<void, TwoLanguageText> downloadTo(const std::string& url,
                                           const std::filesystem::path& file,
                                           const std::optional<std::string>& caFile,
                                           const ChunkReport& onChunk) {
  if (!url.starts_with("https://"))
    return TwoLanguageText{"업데이트 파일의 주소가 HTTPS가 아니에요",
                           "The update file's address is not HTTPS"};
  base::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.isValid()) {
    const std::string why = std::strerror(errno);
    return TwoLanguageText{"받을 파일을 만들지 못했어요: " + why,
                           "Couldn't create the file to download into: " + why};
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return TwoLanguageText{"다운로드를 준비하지 못했어요", "Couldn't prepare the download"};
  Transfer transfer{fd.get(), curl.get(), &onChunk};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for a minute ends; a slow one that moves goes on.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Varnel Code desktop");
  if (caFile) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile->c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl.get());
  if (transfer.writeFailed) return unwritten();
  if (code != CURLE_OK) {
    const std::string why = *error ? error : curl_easy_strerror(code);
    return TwoLanguageText{"새 버전을 받지 못했어요: " + why,
                           "Couldn't download the new version: " + why};
  }
  if (::fsync(fd.get()) != 0) return unwritten();
  return {};
}

std::optional<unsigned> nextPercent(std::uint64_t received, std::optional<std::uint64_t> total,
                                    unsigned lastShown) {
  if (!total || *total == 0) return std::nullopt;
  const auto percent = static_cast<unsigned>(received * 100 / *total);
  if (percent < lastShown + 5) return std::nullopt;
  return percent;
}

}  // namespace varnel::desktop
