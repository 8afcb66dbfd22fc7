#include "net/cmd/flag_set.h"

#include <cstdlib>
#include <optional>

namespace varnel::net {

void FlagSet::addString(std::string name, std::string defaultValue, std::string help) {
  flags_[std::move(name)] = Flag{Kind::String, defaultValue, std::move(help), defaultValue};
}

void FlagSet::addBool(std::string name, std::string help) {
  flags_[std::move(name)] = Flag{Kind::Bool, "false", std::move(help), "false"};
}

void FlagSet::addDuration(std::string name, std::chrono::milliseconds defaultValue,
                          std::string help) {
  Flag flag{Kind::Duration, "", std::move(help), ""};
  flag.durationValue = defaultValue;
  flag.defaultText = defaultValue.count() == 0 ? "0s" : std::to_string(defaultValue.count()) + "ms";
  flags_[std::move(name)] = std::move(flag);
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& arguments) {
  Parsed parsed;
  std::size_t i = 0;
  auto bad = [&](std::string line) {
    parsed.outcome = Outcome::Bad;
    parsed.complaint = std::move(line) + "\n";
    return parsed;
  };
  for (; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-') break;
    if (argument == "--") {
      ++i;
      break;
    }
    std::string_view body = argument.substr(argument[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return bad("잘못된 플래그 형식이에요: " + std::string(argument));
    }
    std::optional<std::string> inlineValue;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "h" || body == "help") {
      parsed.outcome = Outcome::Help;
      return parsed;
    }
    auto found = flags_.find(body);
    if (found == flags_.end()) return bad("정의되지 않은 플래그예요: -" + std::string(body));
    Flag& flag = found->second;
    if (flag.kind == Kind::Bool) {
      std::string value = inlineValue.value_or("true");
      if (value == "true" || value == "1") {
        flag.value = "true";
      } else if (value == "false" || value == "0") {
        flag.value = "false";
      } else {
        return bad("-" + std::string(body) + " 값이 이상해요: " + value);
      }
      flag.given = true;
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= arguments.size()) return bad("플래그에 값이 필요해요: -" + std::string(body));
      inlineValue = arguments[++i];
    }
    if (flag.kind == Kind::Duration) {
      auto duration = parseDuration(*inlineValue);
      if (!duration) return bad("-" + std::string(body) + " 값이 이상해요: " + *inlineValue);
      flag.durationValue = *duration;
    }
    flag.value = *inlineValue;
    flag.given = true;
  }
  parsed.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return parsed;
}

std::string FlagSet::usage() const {
  std::string out = name_ + "의 플래그:\n";
  for (const auto& [name, flag] : flags_) {
    out += "  --" + name;
    if (flag.kind == Kind::String) out += " 값";
    if (flag.kind == Kind::Duration) out += " 시간";
    out += "\n      " + flag.help;
    if (flag.kind != Kind::Bool && !flag.defaultText.empty()) {
      out += " (기본값 " + flag.defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

const FlagSet::Flag& FlagSet::find(std::string_view name) const {
  auto found = flags_.find(name);
  if (found == flags_.end()) std::abort();  // a command asked for a flag it never defined
  return found->second;
}

const std::string& FlagSet::string(std::string_view name) const { return find(name).value; }
bool FlagSet::boolean(std::string_view name) const { return find(name).value == "true"; }
std::chrono::milliseconds FlagSet::duration(std::string_view name) const {
  return find(name).durationValue;
}
bool FlagSet::given(std::string_view name) const { return find(name).given; }

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return std::nullopt;
  double totalMs = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    bool dot = false;
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !dot))) {
      if (text[digits] == '.') dot = true;
      ++digits;
    }
    if (digits == 0 || (digits == 1 && dot)) return std::nullopt;
    double number = std::strtod(std::string(text.substr(0, digits)).c_str(), nullptr);
    text.remove_prefix(digits);
    std::size_t unitLength = 0;
    while (unitLength < text.size() && !(text[unitLength] >= '0' && text[unitLength] <= '9') &&
           text[unitLength] != '.') {
      ++unitLength;
    }
    std::string_view unit = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    double scale = 0;
    if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1000;
    } else if (unit == "m") {
      scale = 60'000;
    } else if (unit == "h") {
      scale = 3'600'000;
    } else if (unit == "us" || unit == "µs") {
      scale = 0.001;
    } else if (unit == "ns") {
      scale = 0.000001;
    } else {
      return std::nullopt;
    }
    totalMs += number * scale;
    // Durations past a century are no flag's business and would overflow the count.
    if (totalMs > 3.2e12) return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long long>(totalMs));
}

}  // namespace varnel::net
