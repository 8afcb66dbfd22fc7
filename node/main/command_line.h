#pragma once
// CommandLine: the `varnel-node` arguments as one flat list, read the way every command
// reads them: options may stand anywhere after the command word and in any order, a value
// is the element after the option name (taken unchanged, even when it begins with "--"),
// and options nobody reads are ignored.
//
//   CommandLine line({"run", "--port", "auto", "--root", "/a", "--root", "/b"});
//   line.option("--port")    // "auto"
//   line.options("--root")   // {"/a", "/b"}
//
// Thread safety: a plain value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::kit {

class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  const std::vector<std::string>& arguments() const { return arguments_; }
  // The first element, the command word; nothing when there are no arguments.
  std::optional<std::string> command() const;
  // The element after the FIRST occurrence of `name`; nothing when absent or last.
  std::optional<std::string> option(std::string_view name) const;
  // The element after EACH occurrence, skipping one that is the last element.
  std::vector<std::string> options(std::string_view name) const;
  // Whether any element equals `name`.
  bool flag(std::string_view name) const;
  // The command's own words: the elements after the command word that are no option (no
  // "--" first) and no value of `--port` or `--env`, the options of every command that calls
  // the running node ("unpair --port 7781 my phone": "my", "phone").
  std::vector<std::string> operands() const;
  // `--port` read as a decimal port; 7780 when absent or unreadable (so "auto" too).
  std::uint16_t port() const;
  // The NAME=VALUE pairs given with `--env`, split at the first "="; pairs without "=" or
  // with an empty name are skipped; a later pair for a name wins.
  std::map<std::string, std::string> carriedEnvironment() const;
  // The `run` arguments `install` writes into the login entry: `--port` as given ("auto"
  // stays automatic, else the decimal port, 7780 when absent), then `--listen`, and
  // `--web` and each `--root` made absolute against `cwd`.
  std::vector<std::string> installedRunArguments(const std::string& cwd) const;

 private:
  std::vector<std::string> arguments_;
};

// The Korean usage text, one block ending with a line feed.
std::string_view usageText();
// The usage of one command: "사용법:", that command's lines of the usage text (every form
// of it, "power check" and "power setup" for "power"), then the environment paragraph; the
// whole usage text for a command it does not list.
std::string usageOf(std::string_view command);

}  // namespace varnel::kit
