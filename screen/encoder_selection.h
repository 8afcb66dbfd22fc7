#pragma once
// Which H.264 encoders exist and in which order to try them for the adapter
// (GPU) that shows the captured screen.
//
// On Linux an adapter is a DRM render node (/dev/dri/renderD128 is adapter 128)
// with its PCI vendor; the hardware encoders are libavcodec's h264_vaapi (any
// GPU with VA-API), h264_qsv (Intel) and h264_nvenc (NVIDIA); the software
// encoder is libx264.
//
//   auto plan = planEncoderAttempts(entries, captureAdapter, exclusions, EncoderMode::Auto);
//   // plan.attempts: the capture adapter's hardware encoders, then software
//
// Thread safety: pure functions, apart from listAdapters (reads sysfs) and
// listEncoders (asks libavcodec).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::screen {

struct AdapterInfo {
  std::uint64_t id = 0;  // the render node's minor number
  std::string description;
  std::uint32_t vendorId = 0;
};

struct EncoderListEntry {
  std::optional<std::uint64_t> adapter;
  std::string name;
  bool hardware = false;
  bool operator==(const EncoderListEntry&) const = default;
};

enum class SkipReason { OtherGpu, Excluded, SoftwareOnly };
struct EncoderPlan {
  // A hardware encoder's name, or nothing for the software step.
  std::vector<std::optional<std::string>> attempts;
  std::vector<std::pair<std::string, SkipReason>> skipped;
};

enum class EncoderMode { Auto, Hardware, Software };
EncoderMode parseEncoderMode(std::string_view text);  // "hw", "sw", anything else auto

inline constexpr std::string_view kSoftwareEncoderName = "libx264";

// The render nodes under a sysfs class folder (/sys/class/drm).
std::vector<AdapterInfo> listAdapters(const std::string& drmClassFolder = "/sys/class/drm");

// Whether libavcodec has an encoder of that name.
using EncoderAvailable = std::function<bool(const std::string& name)>;
bool libavcodecHasEncoder(const std::string& name);

// The encoders per adapter, then the software one. `testForeign` (a test switch)
// makes matching hardware encoders look as if they belonged to another GPU:
// "hw" all of them, any other text those whose name contains it.
std::vector<EncoderListEntry> listEncoders(const std::vector<AdapterInfo>& adapters,
                                           const EncoderAvailable& available,
                                           const std::optional<std::string>& testForeign);
// Whether the test switch VARNEL_SCREEN_TEST_SWALLOW selects an encoder, whose
// output is then thrown away (to try the stall watchdog): a value empty after
// trimming selects nothing, "all" every encoder, "hw" the hardware ones, any
// other text the encoders whose name contains it (case ignored).
bool testSwallowMatches(const std::optional<std::string>& value, const std::string& name,
                        bool hardware);

std::vector<std::string> encoderDisplayNames(const std::vector<EncoderListEntry>& entries);
base::WireJSON encodersInfo(const std::vector<EncoderListEntry>& entries);

EncoderPlan planEncoderAttempts(const std::vector<EncoderListEntry>& entries,
                                std::optional<std::uint64_t> captureAdapter,
                                const std::vector<std::string>& exclusions, EncoderMode mode);

}  // namespace varnel::screen
