/*
 * Checks the reporter's exit codes, its exact record text and the wholeness of lines under
 * contention. The tests replace standard output and error with in-memory strings, filled through
 * deliberately slow sinks, and compare or parse what was collected.
 */
#include "net/reporter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

// Collects what a Reporter writes. A sink that writes byte by byte would tear a line
// written outside the reporter's lock; here each call appends byte by byte on purpose.
struct Captured {
  // Held for one character at a time, so it keeps the strings intact but not the lines; whole
  // lines can come only from the reporter's own lock.
  std::mutex mutex;
  std::string out;
  std::string err;
  // The sinks keep pointers into this object, so it must outlive the Reporter and stay where it
  // is.
  Reporter reporter(bool json) {
    auto slow = [this](std::string* into) {
      return [this, into](std::string_view text) {
        for (char c : text) {
          std::lock_guard lock(mutex);
          into->push_back(c);
        }
      };
    };
    return Reporter(json, slow(&out), slow(&err));
  }
};

TEST(Reporter, FailAndRestartWriteTheirLineAndGiveTheExitCode) {
  Captured json;
  EXPECT_EQ(json.reporter(true).fail("a<b & c>"), kExitFailure);
  EXPECT_EQ(json.reporter(true).restart("다시"), kExitRestart);
  EXPECT_EQ(json.out,
            "{\"event\":\"error\",\"message\":\"a<b & c>\"}\n"
            "{\"event\":\"restart\",\"message\":\"다시\"}\n");
  EXPECT_EQ(json.err, "");

  Captured plain;
  EXPECT_EQ(plain.reporter(false).fail("안 돼요"), kExitFailure);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "안 돼요\n");
}

TEST(Reporter, RecordsTable) {
  struct Case {
    std::string name;
    base::WireJSON record;
    std::string line;
  };
  // The first two cases show unset members left out and a false one kept. In the last, the .75 is
  // dropped: rounding up would give 19:33:21.
  const Case cases[] = {
      {"serve ready", serveReadyRecord({.url = "http://1.2.3.4:8443", .localURL = "http://10.0.0.2:8443"}),
       R"({"event":"ready","url":"http://1.2.3.4:8443","localURL":"http://10.0.0.2:8443"})"},
      {"serve ready, public",
       serveReadyRecord({.url = "u", .localURL = "u", .mapped = false, .loopback = true}),
       R"({"event":"ready","url":"u","localURL":"u","mapped":false,"loopback":true})"},
      {"invite", inviteRecord("varnel1.x", base::Date::fromSecondsSince1970(1766000000.75)),
       R"({"code":"varnel1.x","expiresAt":"2025-12-17T19:33:20Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonLine(c.record), c.line + "\n");
  }
}

TEST(Reporter, LinesFromManyThreadsNeverInterleave) {
  Captured captured;
  Reporter reporter = captured.reporter(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&reporter, t] {
      for (int i = 0; i < 50; ++i) reporter.fail("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // The loop below reads the buffer without the mutex, so every writer must have finished.
  for (auto& thread : threads) thread.join();
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < captured.out.size()) {
    std::size_t end = captured.out.find('\n', start);
    // Also stops the loop from running on: npos + 1 wraps to 0 and would restart the scan.
    ASSERT_NE(end, std::string::npos);
    auto parsed = base::WireJSON::parse(std::string_view(captured.out).substr(start, end - start));
    ASSERT_TRUE(parsed.isOk()) << captured.out.substr(start, end - start);
    ++lines;
    start = end + 1;
  }
  // 8 threads times 50 lines; the count catches lost lines, which parsing alone would miss.
  EXPECT_EQ(lines, 400u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
