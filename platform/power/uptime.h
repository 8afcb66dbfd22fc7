#pragma once
// systemUptime: seconds since this PC started (CLOCK_BOOTTIME, which counts time asleep
// too, as the time since the last boot should). systemBootId: the kernel's random id of
// this boot (/proc/sys/kernel/random/boot_id), the same for every reading until the PC
// starts again, whatever the clocks do.
//
// Thread safety: stateless; systemBootId reads a file.

#include <filesystem>
#include <optional>
#include <string>

namespace varnel::platform {

// Nothing when the clock cannot be read.
std::optional<double> systemUptime();

// The first line of `file`; nothing when it cannot be read or is empty.
std::optional<std::string> systemBootId(
    const std::filesystem::path& file = "/proc/sys/kernel/random/boot_id");

}  // namespace varnel::platform
