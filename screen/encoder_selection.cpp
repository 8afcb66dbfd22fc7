#include "screen/encoder_selection.h"

#include <cctype>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/text/case_mapping.h"

namespace varnel::screen {

namespace {

std::string adapterIdText(std::uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
  return text;
}

}  // namespace

EncoderMode parseEncoderMode(std::string_view text) {
  if (text == "hw") return EncoderMode::Hardware;
  if (text == "sw") return EncoderMode::Software;
  return EncoderMode::Auto;
}

std::vector<AdapterInfo> listAdapters(const std::string& drmClassFolder) {
  std::vector<AdapterInfo> adapters;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(drmClassFolder, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    AdapterInfo adapter;
    try {
      adapter.id = std::stoull(name.substr(7));
    } catch (...) {
      continue;
    }
    std::ifstream vendor(entry.path() / "device" / "vendor");
    std::string text;
    if (vendor >> text)
      adapter.vendorId = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    adapter.description = name;
    adapters.push_back(std::move(adapter));
  }
  std::sort(adapters.begin(), adapters.end(),
            [](const AdapterInfo& a, const AdapterInfo& b) { return a.id < b.id; });
  return adapters;
}

bool libavcodecHasEncoder(const std::string& name) {
  return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

std::vector<EncoderListEntry> listEncoders(const std::vector<AdapterInfo>& adapters,
                                           const EncoderAvailable& available,
                                           const std::optional<std::string>& testForeign) {
  constexpr std::uint32_t kIntel = 0x8086, kNvidia = 0x10DE;
  auto foreign = [&](const std::string& name) {
    if (!testForeign) return false;
    if (*testForeign == "hw") return true;
    std::string needle = base::text::lowercased(*testForeign);
    needle.erase(0, needle.find_first_not_of(" \t\r\n"));
    needle.erase(needle.find_last_not_of(" \t\r\n") + 1);
    return !needle.empty() && base::text::lowercased(name).find(needle) != std::string::npos;
  };
  std::vector<EncoderListEntry> entries;
  for (const AdapterInfo& adapter : adapters) {
    std::vector<std::string> names = {"h264_vaapi"};
    if (adapter.vendorId == kIntel) names.push_back("h264_qsv");
    if (adapter.vendorId == kNvidia) names.push_back("h264_nvenc");
    for (const std::string& name : names) {
      if (!available(name)) continue;
      EncoderListEntry entry{adapter.id, name, true};
      if (foreign(name)) entry.adapter.reset();
      if (std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.push_back(entry);
    }
  }
  if (available(std::string(kSoftwareEncoderName))) {
    entries.push_back({std::nullopt, std::string(kSoftwareEncoderName), false});
  }
  return entries;
}

std::vector<std::string> encoderDisplayNames(const std::vector<EncoderListEntry>& entries) {
  std::vector<std::string> names;
  for (const EncoderListEntry& e : entries) {
    if (!e.hardware) {
      names.push_back(e.name + " (소프트웨어)");
    } else if (e.adapter) {
      names.push_back(e.name + " (GPU " + adapterIdText(*e.adapter) + ")");
    } else {
      names.push_back(e.name + " (GPU 모름)");
    }
  }
  return names;
}

base::WireJSON encodersInfo(const std::vector<EncoderListEntry>& entries) {
  base::WireJSON list = base::WireJSON::array();
  for (const EncoderListEntry& e : entries) {
    base::WireJSON item = base::WireJSON::object();
    item.set("name", base::WireJSON::string(e.name));
    item.set("hardware", base::WireJSON::boolean(e.hardware));
    if (e.adapter) {
      item.set("adapter", base::WireJSON::string(adapterIdText(*e.adapter)));
    } else {
      item.set("adapter", base::WireJSON());
    }
    list.push(std::move(item));
  }
  return list;
}

EncoderPlan planEncoderAttempts(const std::vector<EncoderListEntry>& entries,
                                std::optional<std::uint64_t> captureAdapter,
                                const std::vector<std::string>& exclusions, EncoderMode mode) {
  EncoderPlan plan;
  for (const EncoderListEntry& e : entries) {
    if (!e.hardware) continue;
    if (mode == EncoderMode::Software) {
      plan.skipped.emplace_back(e.name, SkipReason::SoftwareOnly);
    } else if (e.adapter && captureAdapter && *e.adapter == *captureAdapter) {
      if (std::find(exclusions.begin(), exclusions.end(), e.name) != exclusions.end()) {
        plan.skipped.emplace_back(e.name, SkipReason::Excluded);
      } else if (std::find(plan.attempts.begin(), plan.attempts.end(),
                           std::optional<std::string>(e.name)) == plan.attempts.end()) {
        plan.attempts.emplace_back(e.name);
      }
    } else {
      plan.skipped.emplace_back(e.name, SkipReason::OtherGpu);
    }
  }
  if (mode != EncoderMode::Hardware) plan.attempts.emplace_back(std::nullopt);
  return plan;
}

bool testSwallowMatches(const std::optional<std::string>& value, const std::string& name,
                        bool hardware) {
  if (!value) return false;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::string wanted = *value;
  wanted.erase(0, wanted.find_first_not_of(" \t\r\n"));
  wanted.erase(wanted.find_last_not_of(" \t\r\n") + 1);
  if (wanted.empty()) return false;
  if (wanted == "all") return true;
  if (wanted == "hw") return hardware;
  return lower(name).find(lower(wanted)) != std::string::npos;
}

}  // namespace varnel::screen
