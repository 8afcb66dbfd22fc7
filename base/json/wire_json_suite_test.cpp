// The parser against the JSON test suite (test_parsing): y_ files must be read as
// Python's json module reads them (first duplicate key kept), n_ files refused
// unless this parser's own rules accept them, i_ files as recorded below.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(VARNEL_SHARED_DIR) / "testdata/json-test-suite/test_parsing";
// Written by scripts/json_suite_expected.py.
const fs::path kExpected = fs::path(VARNEL_SOURCE_DIR) / "base/json/testdata/json_suite_expected.json";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> filesStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WireJSONSuite, EveryYFileReadsAsPythonDoes) {
  const auto expected = WireJSON::parse(readFile(kExpected));
  ASSERT_TRUE(expected.isOk()) << expected.error().description();
  const std::vector<std::string> names = filesStartingWith("y_");
  ASSERT_EQ(names.size(), 95u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto result = WireJSON::parse(readFile(kSuite / name));
    ASSERT_TRUE(result.isOk()) << result.error().description();
    const WireJSON* want = expected.value()[name];
    ASSERT_NE(want, nullptr) << "not in the expected values: run scripts/json_suite_expected.py";
    EXPECT_EQ(result.value(), *want);
  }
}

// n_ files that this parser accepts by its own rules.
const std::set<std::string> kAcceptedNFiles = {
    "n_array_extra_comma.json",            // trailing comma
    "n_array_number_and_comma.json",       // trailing comma
    "n_object_trailing_comma.json",        // trailing comma
    // ill-formed UTF-8 in a key becomes U+FFFD; then a trailing comma
    "n_object_lone_continuation_byte_in_key_and_trailing_comma.json",
};

TEST(WireJSONSuite, NFilesAreRefusedUnlessOurRulesAcceptThem) {
  const std::vector<std::string> names = filesStartingWith("n_");
  ASSERT_EQ(names.size(), 188u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto result = WireJSON::parse(readFile(kSuite / name));
    EXPECT_EQ(result.isOk(), kAcceptedNFiles.count(name) == 1);
  }
}

// What this parser does with the files whose outcome JSON leaves open; a change
// here is a change of behaviour.
enum class Outcome { Accepted, Refused };
const std::map<std::string, Outcome> kIFiles = {
    {"i_number_double_huge_neg_exp.json", Outcome::Accepted},
    {"i_number_huge_exp.json", Outcome::Refused},  // Double로 나타낼 수 없는 수예요
    {"i_number_neg_int_huge_exp.json", Outcome::Refused},  // Double로 나타낼 수 없는 수예요
    {"i_number_pos_double_huge_exp.json", Outcome::Refused},  // Double로 나타낼 수 없는 수예요
    {"i_number_real_neg_overflow.json", Outcome::Refused},  // Double로 나타낼 수 없는 수예요
    {"i_number_real_pos_overflow.json", Outcome::Refused},  // Double로 나타낼 수 없는 수예요
    {"i_number_real_underflow.json", Outcome::Accepted},
    {"i_number_too_big_neg_int.json", Outcome::Accepted},
    {"i_number_too_big_pos_int.json", Outcome::Accepted},
    {"i_number_very_big_negative_int.json", Outcome::Accepted},
    {"i_object_key_lone_2nd_surrogate.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_1st_surrogate_but_2nd_missing.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_1st_valid_surrogate_2nd_invalid.json", Outcome::Refused},  // 서로게이트 짝이 맞지 않아요
    {"i_string_UTF-16LE_with_BOM.json", Outcome::Refused},  // 알 수 없는 값이에요
    {"i_string_UTF-8_invalid_sequence.json", Outcome::Accepted},
    {"i_string_UTF8_surrogate_U+D800.json", Outcome::Accepted},
    {"i_string_incomplete_surrogate_and_escape_valid.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_incomplete_surrogate_pair.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_incomplete_surrogates_escape_valid.json", Outcome::Refused},  // 서로게이트 짝이 맞지 않아요
    {"i_string_invalid_lonely_surrogate.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_invalid_surrogate.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_invalid_utf-8.json", Outcome::Accepted},
    {"i_string_inverted_surrogates_U+1D11E.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_iso_latin_1.json", Outcome::Accepted},
    {"i_string_lone_second_surrogate.json", Outcome::Refused},  // 서로게이트 짝이 없어요
    {"i_string_lone_utf8_continuation_byte.json", Outcome::Accepted},
    {"i_string_not_in_unicode_range.json", Outcome::Accepted},
    {"i_string_overlong_sequence_2_bytes.json", Outcome::Accepted},
    {"i_string_overlong_sequence_6_bytes.json", Outcome::Accepted},
    {"i_string_overlong_sequence_6_bytes_null.json", Outcome::Accepted},
    {"i_string_truncated-utf-8.json", Outcome::Accepted},
    {"i_string_utf16BE_no_BOM.json", Outcome::Refused},  // 알 수 없는 값이에요
    {"i_string_utf16LE_no_BOM.json", Outcome::Refused},  // 알 수 없는 값이에요
    {"i_structure_500_nested_arrays.json", Outcome::Refused},  // 너무 깊어요
    {"i_structure_UTF-8_BOM_empty_object.json", Outcome::Refused},  // 알 수 없는 값이에요
};

TEST(WireJSONSuite, IFilesMatchTheRecordedOutcome) {
  const std::vector<std::string> names = filesStartingWith("i_");
  ASSERT_EQ(names.size(), kIFiles.size());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto recorded = kIFiles.find(name);
    const auto result = WireJSON::parse(readFile(kSuite / name));
    ASSERT_NE(recorded, kIFiles.end()) << (result.isOk() ? "accepted" : result.error().description());
    EXPECT_EQ(result.isOk() ? Outcome::Accepted : Outcome::Refused, recorded->second)
        << (result.isOk() ? "accepted" : result.error().description());
  }
}

}  // namespace
}  // namespace varnel::base
