/*
 * Checks which encoders are tried for a capture adapter, which are passed over and why, and how
 * the encoder and adapter lists behind that choice are built. A plan is flattened to one string,
 * so a table of cases compares attempts, order and skip reasons together. The list tests hand in a
 * predicate instead of asking libavcodec and a temporary folder instead of the system's render
 * nodes, so their results don't depend on the machine. One test does ask the linked libavcodec.
 */
#include "screen/encoder_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_writer.h"

#include "base/testing/temp_folder.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;

// An empty attempt stands for software. A space follows each attempt, so a plan with nothing to
// try begins directly with "|", as in the "hw without any" case.
std::string describe(const EncoderPlan& plan) {
  std::string out;
  for (const auto& a : plan.attempts) out += (a ? *a : std::string("software")) + " ";
  out += "|";
  for (const auto& [name, reason] : plan.skipped) {
    out += " " + name + ":" +
           (reason == SkipReason::OtherGpu   ? "other"
            : reason == SkipReason::Excluded ? "excluded"
                                             : "sw");
  }
  return out;
}

TEST(EncoderPlan, OrdersTheCaptureAdaptersEncodersBeforeSoftware) {
  // The list repeats h264_vaapi on 128 and has another one with no adapter. In the auto case the
  // repeat shows up neither as an attempt nor as skipped, while the one with no adapter counts as
  // "other". When its adapter or the mode rules it out, the repeat is reported again, once per
  // entry.
  std::vector<EncoderListEntry> entries = {
      {128, "h264_vaapi", true}, {128, "h264_qsv", true},
      {129, "h264_nvenc", true}, {std::nullopt, "h264_vaapi", true},
      {128, "h264_vaapi", true}, {std::nullopt, "libx264", false},
  };
  struct Case {
    std::string name;
    std::optional<std::uint64_t> adapter;
    std::vector<std::string> exclusions;
    EncoderMode mode;
    std::string expected;
  } cases[] = {
      {"auto",
       128,
       {},
       EncoderMode::Auto,
       "h264_vaapi h264_qsv software | h264_nvenc:other h264_vaapi:other"},
      {"excluded",
       128,
       {"h264_vaapi"},
       EncoderMode::Auto,
       "h264_qsv software | h264_vaapi:excluded h264_nvenc:other h264_vaapi:other "
       "h264_vaapi:excluded"},
      {"hw only",
       129,
       {},
       EncoderMode::Hardware,
       "h264_nvenc | h264_vaapi:other h264_qsv:other h264_vaapi:other h264_vaapi:other"},
      {"hw without any",
       7,
       {},
       EncoderMode::Hardware,
       "| h264_vaapi:other h264_qsv:other h264_nvenc:other h264_vaapi:other h264_vaapi:other"},
      {"sw",
       128,
       {},
       EncoderMode::Software,
       "software | h264_vaapi:sw h264_qsv:sw h264_nvenc:sw h264_vaapi:sw h264_vaapi:sw"},
      {"no adapter (Xvfb)",
       std::nullopt,
       {},
       EncoderMode::Auto,
       "software | h264_vaapi:other h264_qsv:other h264_nvenc:other h264_vaapi:other "
       "h264_vaapi:other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(planEncoderAttempts(entries, c.adapter, c.exclusions, c.mode)), c.expected);
  }
  // Capitals are not accepted here: "HW" reads as Auto, not as Hardware.
  EXPECT_EQ(parseEncoderMode("HW"), EncoderMode::Auto);
}

TEST(EncoderList, HardwareEncodersPerAdapterVendorThenSoftware) {
  std::vector<AdapterInfo> adapters = {{128, "renderD128", 0x8086}, {129, "renderD129", 0x10DE}};
  auto all = [](const std::string&) { return true; };
  auto entries = listEncoders(adapters, all, std::nullopt);
  std::vector<EncoderListEntry> expected = {{128, "h264_vaapi", true},
                                            {128, "h264_qsv", true},
                                            {129, "h264_vaapi", true},
                                            {129, "h264_nvenc", true},
                                            {std::nullopt, "libx264", false}};
  EXPECT_EQ(entries, expected);
  // The adapter id is shown as sixteen hexadecimal digits: 128 is 0x80.
  EXPECT_EQ(encoderDisplayNames(entries)[0], "h264_vaapi (GPU 0000000000000080)");
  EXPECT_EQ(encoderDisplayNames(entries)[4], "libx264 (소프트웨어)");

  // The test switch makes hardware encoders foreign: listed without adapter.
  auto foreign = listEncoders(adapters, all, std::string(" QSV "));
  // The switch matches in spite of the spaces and capitals. Only the QSV entry loses its adapter,
  // and it keeps its place in the list.
  EXPECT_EQ(foreign[1], (EncoderListEntry{std::nullopt, "h264_qsv", true}));
  EXPECT_EQ(foreign[0].adapter, 128u);
  EXPECT_EQ(encoderDisplayNames(foreign)[1], "h264_qsv (GPU 모름)");
  for (const auto& e : listEncoders(adapters, all, std::string("hw"))) {
    EXPECT_FALSE(e.adapter.has_value()) << e.name;
  }

  // Only what libavcodec has.
  auto onlyX264 = listEncoders(
      adapters, [](const std::string& n) { return n == "libx264"; }, std::nullopt);
  ASSERT_EQ(onlyX264.size(), 1u);
  // A missing adapter is written as null, not left out, so readers find the same three fields.
  EXPECT_EQ(varnel::base::writeJson(encodersInfo(onlyX264)).value(),
            R"([{"adapter":null,"hardware":false,"name":"libx264"}])");
}

TEST(EncoderList, ThisBuildOfLibavcodecHasTheSoftwareEncoder) {
  EXPECT_TRUE(libavcodecHasEncoder("libx264"));
}

TEST(Adapters, ReadsRenderNodesAndVendors) {
  varnel::test_support::TempFolder folder("screen-adapters");
  auto make = [&](const std::string& name, const std::string& vendor) {
    std::filesystem::create_directories(folder.path() / name / "device");
    std::ofstream(folder.path() / name / "device" / "vendor") << vendor << "\n";
  };
  make("renderD129", "0x10de");
  make("renderD128", "0x8086");
  // This folder has a vendor file too but is no render node, so two adapters are expected. The
  // nodes are made in the order 129, 128, and the result must still come back sorted by id.
  make("card0", "0x8086");
  auto adapters = listAdapters(folder.path().string());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].id, 128u);
  EXPECT_EQ(adapters[0].vendorId, 0x8086u);
  EXPECT_EQ(adapters[1].vendorId, 0x10DEu);
  EXPECT_TRUE(listAdapters((folder.path() / "missing").string()).empty());
}

}  // namespace VARNEL_UNITY_ID
