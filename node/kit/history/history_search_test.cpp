#include "node/kit/history/history_search.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::TranscriptHit;
using core::TranscriptSearch;
using wire::WireHistoryHits;

// The number becomes the id's last twelve digits, and the date falls one second per number, so
// files made in counting order are already newest first. Number 7 ends in "000000000007" and is
// dated 993. The buffer holds the 36 characters of an id and its terminator.
HistoryFile fileNumber(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "0f3c2a1b-1111-4222-8333-%012d", n);
  return HistoryFile{.conversation = *base::Uuid::parse(id),
                     .path = "/t/" + std::string(id) + ".jsonl",
                     .modified = base::Date::fromSecondsSince1970(1000 - n)};
}

// Runs the scan over files that hold the given numbers of matching entries.
struct SearchRun {
  // In the order sent, the final batch included.
  std::vector<WireHistoryHits> batches;
  // One entry per finder call, so an empty list means no file was read. Two files of 35 hits after
  // 175 memo hits give 20, then 5, the room left at 195.
  std::vector<std::size_t> limits;  // what the finder was asked for, per file read
};

// `matches[i]` is the number of hits the finder returns for file i, whatever limit it is given;
// cutting them down is left to the scan under test.
SearchRun runSearch(const std::vector<std::size_t>& matches, std::size_t memoHits) {
  std::vector<HistoryFile> files;
  std::map<base::Uuid, std::size_t> byId;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    files.push_back(fileNumber(static_cast<int>(i)));
    byId[files.back().conversation] = matches[i];
  }
  SearchRun out;
  HistorySearchJob job("r1");
  const auto search = TranscriptSearch::create("needle");
  HistorySearch::scanTranscripts(
      files, *search, memoHits, job,
      [&](const HistoryFile& file, const TranscriptSearch&, std::size_t limit,
          const std::function<bool()>&) {
        out.limits.push_back(limit);
        // Like the real finder: whole groups, so possibly more than the limit.
        return std::vector<TranscriptHit>(byId[file.conversation], TranscriptHit{.id = "e"});
      },
      [](const HistoryFile&) { return HistoryPlace{.title = "옛 대화"}; },
      [&](WireHistoryHits batch) { out.batches.push_back(std::move(batch)); });
  return out;
}

std::vector<std::size_t> sizes(const SearchRun& r) {
  std::vector<std::size_t> out;
  for (const WireHistoryHits& b : r.batches) out.push_back(b.hits.size());
  return out;
}

// The sizes show what was kept and sent, the final mark whether a limit ended the search early.
// The two are checked apart because a transcript can be cut to 20 without the search counting as
// truncated.
TEST(HistorySearch, LimitsAndTheTruncatedMark) {
  struct Case {
    const char* name;
    std::vector<std::size_t> matches;
    std::size_t memoHits;
    std::vector<std::size_t> batches;  // hits per batch, the final empty one included
    bool truncated;
  };
  // Round brackets matter here: this is 51 files with one hit each, where braces would make a list
  // of the two numbers 51 and 1.
  std::vector<std::size_t> fiftyOne(51, 1), fifty(50, 1);
  std::vector<std::size_t> fiftyBatches(50, 1);
  // The final batch carries no hits, so fifty sending transcripts make 51 batches.
  fiftyBatches.push_back(0);
  // Traced for 35 and 2 hits at 150: the room is 50, so the cap keeps 20 and the total becomes
  // 170; the next file adds 2 and the search ends at 172, not truncated.
  const Case cases[] = {
      {"no hits anywhere", {0, 0}, 0, {0}, false},
      {"one transcript cut to 20 is no truncation", {35, 3}, 0, {20, 3, 0}, false},
      {"35 hits met at 150 give 20, and the search goes on", {35, 2}, 150, {20, 2, 0}, false},
      {"35 hits met at 190 give 10, truncated", {35}, 190, {10, 0}, true},
      {"the 200th from the last file, nothing cut", {10}, 190, {10, 0}, false},
      {"the 200th before the last file", {10, 5}, 190, {10, 0}, true},
      {"memo hits alone reached 200", {5}, 200, {0}, true},
      {"fifty transcripts with hits and more files", fiftyOne, 0, fiftyBatches, true},
      {"the fiftieth is the last file", fifty, 0, fiftyBatches, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchRun r = runSearch(c.matches, c.memoHits);
    EXPECT_EQ(sizes(r), c.batches);
    ASSERT_FALSE(r.batches.empty());
    EXPECT_TRUE(r.batches.back().done);
    EXPECT_EQ(r.batches.back().truncated, c.truncated);
    // Covers the batches before the final one, which must carry neither mark.
    for (std::size_t i = 0; i + 1 < r.batches.size(); ++i) {
      EXPECT_FALSE(r.batches[i].done);
      EXPECT_FALSE(r.batches[i].truncated);
      EXPECT_EQ(r.batches[i].request, "r1");
    }
  }
  // The finder is asked for the smaller of the room and 20.
  EXPECT_EQ(runSearch({35, 35}, 175).limits, (std::vector<std::size_t>{20, 5}));
  // Nothing is read once the memo hits filled the search.
  EXPECT_TRUE(runSearch({5}, 200).limits.empty());
}

// The hit and its place get distinct values, so a field filled from the wrong source shows up.
TEST(HistorySearch, HitsCarryTheTranscriptAndItsPlace) {
  const HistoryFile file = fileNumber(7);
  HistorySearchJob job("r9");
  const auto search = TranscriptSearch::create("needle");
  const base::Uuid session = *base::Uuid::parse("aaaaaaaa-1111-4222-8333-944455556666");
  std::vector<WireHistoryHits> batches;
  HistorySearch::scanTranscripts(
      {file}, *search, 0, job,
      [](const HistoryFile&, const TranscriptSearch&, std::size_t, const std::function<bool()>&) {
        // The match is a location and a length: "needle" begins at index 2 of the snippet and is 6
        // long.
        return std::vector<TranscriptHit>{TranscriptHit{.id = "u1",
                                                        .role = TranscriptHit::Role::User,
                                                        .snippet = "a needle here",
                                                        .match = {2, 6},
                                                        .offset = 4096}};
      },
      [&](const HistoryFile&) { return HistoryPlace{session, "앱 고치기", "/home/ann/app"}; },
      [&](WireHistoryHits batch) { batches.push_back(std::move(batch)); });
  // One batch for the transcript and the closing one.
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].hits.size(), 1u);
  const wire::WireHistoryHit& hit = batches[0].hits[0];
  EXPECT_EQ(hit.conversation, file.conversation);
  EXPECT_EQ(hit.session, session);
  EXPECT_EQ(hit.segment, "u1");
  EXPECT_EQ(hit.role, wire::WireHistoryHit::Role::User);
  EXPECT_EQ(hit.match, (std::vector<std::int64_t>{2, 6}));
  EXPECT_EQ(hit.offset, 4096);
  EXPECT_EQ(hit.piece, std::nullopt);
  EXPECT_EQ(hit.title, "앱 고치기");
  EXPECT_EQ(hit.folder, "/home/ann/app");
  EXPECT_EQ(hit.lastActivity, file.modified);
}

// The finder stops the job and still returns three hits. Those must be dropped, the second file
// must not be read, and not even the closing batch may go out.
TEST(HistorySearch, AStoppedJobSendsNothingMoreEvenMidTranscript) {
  HistorySearchJob job("r1");
  const auto search = TranscriptSearch::create("needle");
  std::vector<WireHistoryHits> batches;
  int reads = 0;
  HistorySearch::scanTranscripts(
      {fileNumber(1), fileNumber(2)}, *search, 0, job,
      [&](const HistoryFile&, const TranscriptSearch&, std::size_t, const std::function<bool()>& shouldStop) {
        ++reads;
        job.stop();  // a new search came while this transcript was being read
        // The callback asks the job anew on each call, so it sees a stop that came after the
        // finder was started.
        EXPECT_TRUE(shouldStop());
        return std::vector<TranscriptHit>(3, TranscriptHit{.id = "e"});
      },
      [](const HistoryFile&) { return HistoryPlace{}; },
      [&](WireHistoryHits batch) { batches.push_back(std::move(batch)); });
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(batches.empty());
}

// The query is in upper case and the text in lower case, so this also relies on the search
// ignoring case.
TEST(HistorySearch, TheDefaultFinderReadsATranscriptAndKeepsWhatItFoundBeforeAFailure) {
  test_support::TempFolder folder;
  HistoryFile file = fileNumber(3);
  file.path = folder.path() / "t.jsonl";
  std::string lines;
  for (int i = 0; i < 35; ++i) {
    // Each pass adds one complete JSON line, with record ids u0 to u34.
    lines += R"({"type":"user","uuid":"u)" + std::to_string(i) +
             R"(","message":{"role":"user","content":"find the needle )" + std::to_string(i) + "\"}}\n";
  }
  base::replaceFile(file.path, lines).value();
  const auto search = TranscriptSearch::create("NEEDLE");
  const auto hits = HistorySearch::scanFile(file, *search, 20, [] { return false; });
  // 21 is the smallest count that proves the finder went past its limit of 20 and did not trim the
  // group.
  ASSERT_GE(hits.size(), 21u) << "one chunk holds every line: the group comes whole";
  EXPECT_EQ(hits[0].id, "u0");
  EXPECT_EQ(hits[0].role, TranscriptHit::Role::User);

  // A file that cannot be opened has nothing collected before the failure, so the result is empty
  // and not an error.
  file.path = folder.path() / "missing.jsonl";
  EXPECT_TRUE(HistorySearch::scanFile(file, *search, 20, [] { return false; }).empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
