#pragma once
// FlagSet: the flags of one `varnel-net` command, parsed the way the node writes them.
//
//   FlagSet flags("control");
//   flags.addString("dir", "", "상태 폴더");
//   flags.addBool("json", "결과를 한 줄 JSON으로");
//   auto parsed = flags.parse({"--dir=/x", "--json", "rest"});
//   if (parsed.outcome == FlagSet::Outcome::Bad) print(parsed.complaint + flags.usage());
//   flags.string("dir");   // "/x"
//
// A flag is its name after one or two dashes, then "=value" or the next argument as the
// value; a boolean flag takes no value (but accepts "=true" / "=false"). Parsing stops at
// the first argument that is not a flag ("-" alone is one) or after "--"; what follows is
// handed back untouched. "-h" and "--help" ask for the flag list.
//
// Thread safety: a plain value; use on one thread.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::net {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Bad };
  struct Parsed {
    Outcome outcome = Outcome::Parsed;
    std::string complaint;           // Bad: one Korean line ending in a line feed
    std::vector<std::string> rest;   // the arguments after the flags
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void addString(std::string name, std::string defaultValue, std::string help);
  void addBool(std::string name, std::string help);
  // A duration written as Go writes them: "0", "90s", "2m", "1h2m3s", "1.5s", "300ms".
  void addDuration(std::string name, std::chrono::milliseconds defaultValue, std::string help);

  Parsed parse(const std::vector<std::string>& arguments);
  // The flag list: one line per flag with its default and help text.
  std::string usage() const;

  // The value of a defined flag (its default when not given). Asking for an undefined
  // flag is a programming error and aborts.
  const std::string& string(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::chrono::milliseconds duration(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool given(std::string_view name) const;

 private:
  enum class Kind { String, Bool, Duration };
  struct Flag {
    Kind kind;
    std::string defaultText;
    std::string help;
    std::string value;
    std::chrono::milliseconds durationValue{0};
    bool given = false;
  };
  const Flag& find(std::string_view name) const;
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// A Go-style duration text in milliseconds, or nothing when it is not one (negative
// durations are refused: no flag wants one).
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace varnel::net
