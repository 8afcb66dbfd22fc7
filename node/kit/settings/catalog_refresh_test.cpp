/*
 * Steps the refresh through made-up times and keys, with a counting transport in place of the
 * network, to pin when a fetch or a table read may start. Two limits meet in the first test: the
 * one-minute gap between starts and the store's own due check. The texts shown for models and
 * efforts are checked last.
 */
#include "node/kit/settings/catalog_refresh.h"

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Kind = core::SessionSwitches::Kind;

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(3'000'000 + seconds); }

// With no address a fetch is tried at most once a minute and never reaches the network.
TEST(CatalogRefresh, FetchesAtMostOnceAMinuteWhileNoAddressIsKnown) {
  test_support::TempFolder folder("varnel-catalog");
  ModelCatalogStore store(folder.path() / "model-catalog.json", {});
  int calls = 0;
  // The empty answer plays a failed request; `calls` shows whether the transport was reached at
  // all.
  const ModelCatalogStore::Transport counting = [&](const http::CurlHTTP::Request&) {
    ++calls;
    return std::optional<http::CurlHTTP::Answer>();
  };
  CatalogRefresh refresh;
  int started = 0;
  // Asked once a second from 0 to 179, it starts at 0, 60 and 120: the 3 expected below.
  for (double t = 0; t < 180; t += 1) {
    if (!refresh.startFetch(store, at(t))) continue;
    ++started;
    EXPECT_FALSE(fetchCatalog(store, {{"VARNEL_MODELS_URL", ""}}, "https://svc.example", at(t),
                              counting));
  }
  EXPECT_EQ(started, 3);
  EXPECT_EQ(calls, 0);
  // An address: fetched (and failed), then not before 12 h.
  EXPECT_TRUE(refresh.startFetch(store, at(240)));
  EXPECT_FALSE(fetchCatalog(store, {{"VARNEL_MODELS_URL", "http://127.0.0.1:9/m"}}, std::nullopt,
                            at(240), counting));
  EXPECT_EQ(calls, 1);
  // 43200 s is twelve hours. The one-minute gap is long over, so it is the store, counting from
  // the failed try at 240, that refuses one second early.
  EXPECT_FALSE(refresh.startFetch(store, at(240 + 43199)));
  EXPECT_TRUE(refresh.startFetch(store, at(240 + 43200)));
}

TEST(CatalogRefresh, ReadsTheModelTableOncePerPathAndVersion) {
  CatalogRefresh refresh;
  EXPECT_FALSE(refresh.startRead(std::nullopt, "2.1.3"));
  EXPECT_FALSE(refresh.startRead("\\\\wsl.localhost\\Debian\\usr\\bin\\claude", "2.1.3"));
  const auto key = refresh.startRead("/opt/claude", "2.1.3");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "/opt/claude\n2.1.3");
  // Refused although 2.1.4 makes a new key; the same call passes below once finishRead has cleared
  // `reading`.
  EXPECT_FALSE(refresh.startRead("/opt/claude", "2.1.4")) << "one read at a time";
  refresh.finishRead(*key);
  EXPECT_FALSE(refresh.startRead("/opt/claude", "2.1.3"));
  EXPECT_TRUE(refresh.startRead("/opt/claude", "2.1.4"));
  EXPECT_FALSE(readModelTable("/nonexistent/claude"));
}

TEST(CatalogRefresh, TextsAndTitles) {
  EXPECT_FALSE(CatalogRefresh::learnedLog("2.1.3", {}));
  EXPECT_EQ(CatalogRefresh::learnedLog("2.1.3", {"claude-opus-9", "claude-haiku-9"}),
            "Claude Code 2.1.3가 아는 새 모델을 목록에 더했어요: claude-opus-9, claude-haiku-9");
  struct Case {
    Kind kind;
    std::string value;
    std::string title;
  };
  const std::vector<core::ModelOption> catalog = {
      {"claude-opus-9", "Opus 9", std::nullopt, core::ModelOption::Group::Version}};
  // warp is no known effort and claude-x-1 is in neither list, so both come back as given; sonnet
  // is not in the catalog above, so its title comes from the built-in list.
  const Case cases[] = {
      {Kind::Effort, "xhigh", "매우 높음 (xhigh)"}, {Kind::Effort, "low", "낮음 (low)"},
      {Kind::Effort, "auto", "자동"},               {Kind::Effort, "warp", "warp"},
      {Kind::Model, "claude-opus-9", "Opus 9"},     {Kind::Model, "sonnet", "Sonnet"},
      {Kind::Model, "claude-x-1", "claude-x-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(CatalogRefresh::title(c.kind, c.value, catalog), c.title);
  }
}

}  // namespace
}  // namespace varnel::kit
