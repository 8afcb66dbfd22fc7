/*
 * Drives the font route against a catalog built over one generated OpenType file, and the system
 * font sources against the fc-match command. The route test scans first, then sends one request
 * that is served and a table of requests that are refused, comparing status and body each time.
 */
#include "node/kit/fonts/terminal_font_route.h"

#include <gtest/gtest.h>

#include "base/text/case_mapping.h"
#include "base/testing/temp_folder.h"
#include "node/core/fonts/font_test_bytes.h"
#include "node/kit/fonts/system_font_sources.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using test_support::FontTestBytes;

TEST(TerminalFontRoute, AnswersByHash) {
  test_support::TempFolder folder("varnel-font-route");
  const std::string cff = FontTestBytes::tiny("tiny.otf").bytes;
  std::ofstream(folder.path() / "tiny.otf", std::ios::binary) << cff;
  base::ManualClock clock;
  // The job runner calls the scan inline, so refresh() returns with the font already served and
  // the test needs no waiting. Without a save path the catalog starts empty.
  auto catalog = TerminalFontCatalog::create(
      TerminalFontCatalog::Sources::fixed("Varnel Tiny", "fixed", {folder.path()}), std::nullopt,
      clock, platform::LogLines{}, [](base::Job job) {
        job();
        return true;
      });
  catalog->refresh();
  const std::string sha = FontIndex::hash(cff);
  ASSERT_TRUE(catalog->served(sha));

  auto ask = [&](std::string method, std::optional<std::string> hash) {
    http::HTTPServer::Request request;
    request.method = std::move(method);
    request.path = "/api/files/font";
    if (hash) request.query["sha256"] = *hash;
    return terminalFontAnswer(*catalog, request);
  };
  // The hash is sent in upper case while the ETag must come back as the lower-case one, which
  // shows that the route folds the case before it looks up and answers.
  std::string upper = sha;
  for (char& c : upper) c = char(std::toupper(std::uint8_t(c)));
  const auto served = ask("GET", upper);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, cff);
  EXPECT_EQ(served.headers.at("Content-Type"), "font/otf");
  EXPECT_EQ(served.headers.at("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(served.headers.at("ETag"), "\"" + sha + "\"");

  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> hash;
    int status;
    std::string body;
  };
  // Each 404 row stops at a different test: substr(1) leaves 63 of the 64 digits, the row ending
  // in "g" has the right length but one bad digit, and 64 zeros are well formed and get as far as
  // the catalog.
  const Case cases[] = {
      {"POST", "POST", sha, 405, "지원하지 않는 요청이에요"},
      {"63 digits", "GET", sha.substr(1), 404, "없는 글꼴이에요"},
      {"not hex", "GET", std::string(63, 'a') + "g", 404, "없는 글꼴이에요"},
      {"never served", "GET", std::string(64, '0'), 404, "없는 글꼴이에요"},
      {"no hash", "GET", std::nullopt, 404, "없는 글꼴이에요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(c.method, c.hash);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// The system source is fontconfig's own answer for "monospace", as fc-match gives it.
TEST(SystemFontSources, MonospaceIsFcMatchsAnswer) {
  const std::string expected = test_support::fontCommandOutput("fc-match -f '%{family[0]}' monospace");
  ASSERT_FALSE(expected.empty()) << "fontconfig is installed by scripts/install-deps.sh";
  EXPECT_EQ(SystemFontSources::monospaceFace(), expected);
  // A LOCALAPPDATA entry adds the Windows Terminal reader ahead of the monospace one. Its folder
  // holds no settings, so choose() falls through to fontconfig's family; with an empty environment
  // only the monospace reader is left.
  const auto readers = SystemFontSources::readers({{"LOCALAPPDATA", "/nowhere"}});
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0].name, "Windows Terminal");
  EXPECT_EQ(readers[1].name, SystemFontSources::kMonospaceSource);
  EXPECT_EQ(core::TerminalFontSettings::choose(readers)->family, expected);
  EXPECT_EQ(SystemFontSources::readers({}).size(), 1u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
