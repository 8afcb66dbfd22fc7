#pragma once
// The bundle's download by the http library's `CurlHTTP::stream`: HTTPS only (redirects
// too), certificates checked (against the settings' CA file when given), proxies from the
// settings' environment, into a new file of a private folder that nobody else can write, with a
// callback per received chunk. Percentages for the banner change in steps of at least 5.
//
//   auto got = downloadTo(url, folder / "bundle.tar.gz", settings, onChunk);
//
// Threading contract: no state; blocks its thread for the whole transfer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "desktop/i18n/i18n.h"
#include "http/client/curl_http.h"

namespace varnel::desktop {

// `total`: the length the server announced, when it announced one.
using ChunkReport = std::function<void(std::size_t bytes, std::optional<std::uint64_t> total)>;

// Errors are sentences in both UI languages (with libcurl's own text).
base::Result<void, TwoLanguageText> downloadTo(const std::string& url,
                                               const std::filesystem::path& file,
                                               const http::CurlHTTP::Settings& settings,
                                               const ChunkReport& onChunk);

// The percentage to show after a chunk: received × 100 / total when that is at least 5 above
// the last one shown; nothing without a total (or a total of 0) or a smaller step.
std::optional<unsigned> nextPercent(std::uint64_t received, std::optional<std::uint64_t> total,
                                    unsigned lastShown);

}  // namespace varnel::desktop
