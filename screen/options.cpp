#include "screen/options.h"

#include <cstdlib>
#include <string>

#include "base/text/utf8.h"
#include "screen/clock.h"

namespace varnel::screen {
namespace {

// An unsigned decimal with an optional leading "+": digits only, no other sign.
std::optional<std::uint64_t> readUnsignedDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::optional<std::string> validUtf8(std::optional<std::string> value) {
  if (value && !base::text::isValidUtf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

EnvironmentLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Options parseOptions(const std::vector<std::string>& args, const EnvironmentLookup& env) {
  Options o;
  if (auto encoder = validUtf8(env("VARNEL_SCREEN_ENCODER"))) {
    if (*encoder == "hw" || *encoder == "sw" || *encoder == "auto") o.encoder = *encoder;
  }
  if (auto minQp = validUtf8(env("VARNEL_SCREEN_MIN_QP"))) {
    auto value = readUnsignedDecimal(*minQp);
    if (value && *value < 52) o.minQp = static_cast<std::uint32_t>(*value);
  }
  for (auto [name, slot] : {std::pair{"VARNEL_SCREEN_TEST_SWALLOW", &o.testSwallow},
                            std::pair{"VARNEL_SCREEN_TEST_FOREIGN", &o.testForeign}}) {
    auto value = validUtf8(env(name));
    if (value && !isBlank(*value)) *slot = *value;
  }
  if (auto service = validUtf8(env("VARNEL_SCREEN_SERVICE"))) {
    std::string lowered;
    for (char c : *service) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    o.privileged = *service == "1" || lowered == "true";
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string> value;
    bool hasValue = i + 1 < args.size();
    auto takeValue = [&]() -> std::optional<std::string> {
      if (!hasValue) return std::nullopt;
      ++i;
      return args[i];
    };
    std::optional<std::string>* stringSlot = nullptr;
    if (arg == "--log")
      stringSlot = &o.log;
    else if (arg == "--out")
      stringSlot = &o.out;
    else if (arg == "--target")
      stringSlot = &o.target;
    else if (arg == "--quality")
      stringSlot = &o.quality;
    else if (arg == "--switch")
      stringSlot = &o.switchTo;
    else if (arg == "--test-swallow")
      stringSlot = &o.testSwallow;
    else if (arg == "--test-foreign")
      stringSlot = &o.testForeign;
    else if (arg == "--pipe")
      stringSlot = &o.pipe;
    else if (arg == "--user")
      stringSlot = &o.user;
    else if (arg == "--node-dir")
      stringSlot = &o.nodeDir;
    if (stringSlot != nullptr) {
      *stringSlot = takeValue();
    } else if (arg == "--encoder") {
      o.encoder = takeValue().value_or("");
    } else if (arg == "--min-qp") {
      o.minQp.reset();
      if (auto v = takeValue()) {
        if (auto n = readUnsignedDecimal(*v); n && *n <= 4294967295u) {
          o.minQp = static_cast<std::uint32_t>(*n);
        }
      }
    } else if (arg == "--seconds") {
      if (auto v = takeValue()) {
        if (auto n = readUnsignedDecimal(*v); n && *n <= 4294967295u) {
          o.seconds = static_cast<std::uint32_t>(*n);
        }
      }
    } else if (arg == "--privileged") {
      o.privileged = true;
    } else if (arg == "--ime-check") {
      o.imeCheck = true;
    } else if (arg == "--input-check") {
      o.inputCheck = true;
    } else if (arg == "-V" || arg == "--version") {
      o.command = "version";
    } else if (!arg.empty() && arg.front() == '-') {
      // Unknown switches are ignored.
    } else {
      o.command = arg;
    }
  }
  return o;
}

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Logger::openFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return true;
}

void Logger::line(std::string_view text) {
  std::string lineText(text);
  lineText += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(lineText.data(), 1, lineText.size(), stderr);
  std::fflush(stderr);
  if (file_ != nullptr) {
    std::uint64_t now = clockNow();
    std::fprintf(file_, "[%llu.%03llu] ", static_cast<unsigned long long>((now / 1000000) % 100000),
                 static_cast<unsigned long long>((now / 1000) % 1000));
    std::fwrite(lineText.data(), 1, lineText.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace varnel::screen
