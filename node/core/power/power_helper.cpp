/*
 * Carries out one setup job read from a file descriptor and reports it line by line. run() reads
 * both frames, parses the plan, refuses a real change without elevation, and hands the items to a
 * Runner, which works through the fixes first and automatic sign-in last. A failed item becomes a
 * "step" line and the job goes on; an "error" line ends it before anything was touched. The
 * password lives in a SecretBytes and is wiped on the way, and plain copies made of it here are
 * wiped after use.
 */
#include "node/core/power/power_helper.h"

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/text/wipe.h"
#include "node/core/power/display_manager.h"
#include "node/core/power/power_checks.h"
#include "node/core/power/power_setup.h"
#include "platform/instance/state_files.h"
#include "platform/power/secret_bytes.h"
#include "platform/process/child_launch.h"

namespace varnel::core {
namespace {

namespace fs = std::filesystem;
using Line = std::function<void(const std::string&)>;

// Reads exactly `size` bytes; false at end of input or on an error.
bool readExactly(int fd, char* into, std::size_t size) {
  // A pipe may hand over a frame in pieces, so reads continue at the offset reached. A signal
  // (EINTR) is retried; a read of 0 is end of input and fails the whole frame.
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, into + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// One frame of at most `limit` bytes; nothing when it is cut short or too long.
std::optional<std::string> readFrame(int fd, std::uint32_t limit) {
  unsigned char header[4];
  if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
  // Bytes 05 01 00 00 give 5 + 256 = 261. The top byte is cast first, because as a plain int a
  // value of 0x80 or more shifted by 24 would run into the sign bit.
  std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) |
                       (static_cast<std::uint32_t>(header[3]) << 24);
  // Checked before the buffer is made, so a wrong count cannot ask for up to 4 GiB.
  if (size > limit) return std::nullopt;
  // Made in place and returned whole: a short password moved out of a local string would
  // leave its bytes behind in that string's buffer.
  std::optional<std::string> bytes(std::in_place, size, '\0');
  // A count of 0 skips the read and gives an empty string, which is not the same as nothing: this
  // is how a job without a password arrives.
  if (size > 0 && !readExactly(fd, bytes->data(), size)) {
    base::text::wipeText(*bytes);
    return std::nullopt;
  }
  return bytes;
}

// A file that cannot be opened reads as empty text, so the callers see a missing etc/passwd as one
// without entries.
std::string readTreeFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A login name that is safe to write into a configuration line.
bool isPlainLoginName(const std::string& user) {
  // A leading '-' could be taken for an option, and a line break would start a configuration line
  // of its own: "alice\nAutomaticLogin=root" fails at the '\n'. The cast below is needed because
  // isalnum is undefined for negative char values.
  if (user.empty() || user.size() > 64 || user[0] == '-') return false;
  for (char c : user)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// The colon is part of the prefix, so "al" does not match the line "alice:x:1000:...".
bool hasPasswdEntry(const fs::path& root, const std::string& user) {
  std::istringstream lines(readTreeFile(root / "etc/passwd"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(user + ":", 0) == 0) return true;
  return false;
}

// Compares the third field as text: in "alice:x:1000:1000:..." it is "1000". The first matching
// line wins, and shorter lines are passed over.
std::optional<std::string> nameOfUid(const fs::path& root, uid_t uid) {
  std::istringstream lines(readTreeFile(root / "etc/passwd"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ':')) fields.push_back(field);
    if (fields.size() >= 3 && fields[2] == std::to_string(uid)) return fields[0];
  }
  return std::nullopt;
}

// Holds references, so the environment and the writer must outlive it; run() keeps it on its stack
// for the length of one job.
struct Runner {
  const PowerHelper::Environment& environment;
  const Line& out;
  bool dryRun;

  void step(const std::string& id, const char* state, const char* code, const std::string& detail) {
    out(PowerSetupOutput::line({"step", id, state, code, detail}));
  }
  void plan(const std::string& id, const char* code, const std::string& detail) {
    out(PowerSetupOutput::line({"plan", id, code, detail}));
  }

  // Runs ethtool with `arguments`; the exit code, or -1 when it could not run.
  int ethtool(const std::vector<std::string>& arguments) {
    if (environment.spawner == nullptr) return -1;
    auto child = environment.spawner->launch({.program = environment.ethtool,
                                              .arguments = arguments,
                                              .output = platform::StreamMode::Pipe});
    if (child.isError()) return -1;
    // The output is piped and handed to finish() as the reading; its text is not used, just the
    // exit code.
    auto reading = child.value().takeOutput();
    auto done = platform::ChildLaunch::finish(
        child.value(), {.reading = std::move(reading), .timeout = std::chrono::seconds(10)});
    return done.isOk() ? done.value().status() : -1;
  }

  void wakeOnLAN() {
    // The user given here fills the account facts, which this method does not look at; the
    // adapters are what it needs.
    auto facts = PowerChecks::read({.root = environment.root,
                                    .user = std::string("root"),
                                    .ethtool = environment.ethtool,
                                    .spawner = environment.spawner});
    if (facts.adapters.empty()) {
      // A dry run tells what the setup would do: nothing, and why.
      if (dryRun)
        plan("wol-nic", "no-adapter", "없음 · 유선 랜카드가 없어요");
      else
        step("wol-nic", "failed", "no-adapter", "");
      return;
    }
    std::error_code error;
    // The regular-file test comes on top of X_OK because a folder can pass X_OK as well.
    const bool hasEthtool = std::filesystem::is_regular_file(environment.ethtool, error) &&
                            ::access(environment.ethtool.c_str(), X_OK) == 0;
    const std::string noEthtool = "ethtool이 없어요 (sudo apt-get install ethtool)";
    for (const auto& adapter : facts.adapters) {
      std::vector<std::string> changed;
      std::optional<std::string> failure;
      fs::path wakeup = environment.root / "sys/class/net" / adapter.name / "device/power/wakeup";
      // An empty value means the device reported no wakeup setting; it is left alone and is no
      // failure.
      if (adapter.wakeup == "disabled") {
        if (dryRun) {
          plan("wol-nic", "wake-armed", adapter.name + " power/wakeup disabled -> enabled");
        } else {
          std::ofstream file(wakeup);
          file << "enabled\n";
          // Flushed before the stream is tested: the text would otherwise sit in the buffer and a
          // write refused by the kernel would go unnoticed.
          file.flush();
          if (!file) failure = adapter.name + ": power/wakeup를 바꾸지 못했어요";
          else changed.push_back("power/wakeup");
        }
      }
      // Skipped when power/wakeup already failed. "pumbg" contains g and needs nothing; "d" and
      // the unknown "" both lead to the change, the latter shown as "?".
      if (!failure && adapter.wakeOn.find('g') == std::string::npos) {
        std::string now = adapter.wakeOn.empty() ? "?" : adapter.wakeOn;
        if (dryRun) {
          plan("wol-nic", "ethtool",
               adapter.name + " wol " + now + " -> g" + (hasEthtool ? "" : " · " + noEthtool));
        } else if (!hasEthtool) {
          failure = adapter.name + ": " + noEthtool;
        } else {
          int code = ethtool({"-s", adapter.name, "wol", "g"});
          if (code != 0)
            failure = adapter.name + ": ethtool -s wol g 실패 (코드 " + std::to_string(code) + ")";
          else
            changed.push_back("wol g");
        }
      }
      // One adapter gives at most one step, and failure wins: if power/wakeup was set but ethtool
      // then failed, the step says failed and the first change stays in place.
      if (failure) {
        step("wol-nic", "failed", "error", *failure);
      } else if (changed.empty() && !(dryRun && (adapter.wakeup == "disabled" ||
                                                 adapter.wakeOn.find('g') == std::string::npos))) {
        // In a real run an empty list means that nothing was needed. In a dry run the list is
        // always empty, so the condition asks the facts again: an adapter with "plan" lines gets
        // no step, one already set up gets this one.
        step("wol-nic", "unchanged", "already", adapter.name);
      } else if (!dryRun) {
        std::string items;
        for (std::size_t i = 0; i < changed.size(); ++i) items += (i ? ", " : "") + changed[i];
        step("wol-nic", "changed", "changed", adapter.name + " (" + items + ")");
      }
    }
  }

  void writeConfig(const DisplayManager& manager, const std::optional<std::string>& user,
                   const char* code) {
    // The whole file is read, edited as text and replaced. No user means sign-in is turned off,
    // and the step then carries an empty detail.
    fs::path file = environment.root / manager.configFile();
    std::string text = DisplayManager::withAutoLogin(manager.kind, readTreeFile(file), user);
    auto written = platform::replaceStateFile(file, text, platform::FileSecrecy::Shared);
    if (written.isError()) {
      step("auto-login", "failed", "error", file.string() + ": " + written.error().text());
      return;
    }
    step("auto-login", "changed", code, user.value_or(""));
  }

  void enableAutoLogin(const WindowsAccount& account, platform::SecretBytes& password) {
    // Comes first because the name later goes into the configuration file. An unacceptable name
    // and an unknown one get the same code.
    if (!isPlainLoginName(account.user) || !hasPasswdEntry(environment.root, account.user)) {
      step("auto-login", "failed", "no-account", "");
      return;
    }
    uid_t caller = environment.callerUid.value_or(::getuid());
    auto callerName = nameOfUid(environment.root, caller);
    // Root may choose any account. For others, a uid without a passwd entry has no name, which
    // never equals the account's, so it is refused.
    if (caller != 0 && callerName != account.user) {
      step("auto-login", "failed", "not-caller", "");
      return;
    }
    auto manager = DisplayManager::find(environment.root);
    if (!manager) {
      step("auto-login", "failed", "no-display-manager", "");
      return;
    }
    // Placed after the account checks and before the password ones, so a preview shows the same
    // refusals but needs no password.
    if (dryRun) {
      plan("auto-login", "enable",
           "/" + manager->configFile().string() + ": " + std::string(manager->name()) +
               " 자동 로그인 " + account.user);
      return;
    }
    if (password.count() == 0) {
      step("auto-login", "failed", "no-password", "");
      return;
    }
    bool matches = false;
    std::optional<std::string> error;
    password.read([&](std::span<const std::uint8_t> bytes) {
      // crypt_r needs a terminated string, hence this copy, which is wiped before the callback
      // ends.
      std::string text(bytes.begin(), bytes.end());
      error = PowerHelper::checkPassword(environment.root, account.user, text, matches);
      base::text::wipeText(text);
    });
    password.wipe();
    // An error means the password could not be checked at all; a mismatch is reported apart from
    // it below.
    if (error) {
      step("auto-login", "failed", "logon-error", *error);
      return;
    }
    if (!matches) {
      step("auto-login", "failed", "bad-password", "");
      return;
    }
    writeConfig(*manager, account.user, "enabled");
  }

  void disableAutoLogin() {
    auto manager = DisplayManager::find(environment.root);
    if (!manager) {
      step("auto-login", "failed", "no-display-manager", "");
      return;
    }
    // Tested before the dry run, so a preview with sign-in already off gives an "unchanged" step
    // and no plan.
    if (!manager->autoLoginUser(environment.root)) {
      step("auto-login", "unchanged", "already", "");
      return;
    }
    if (dryRun) {
      plan("auto-login", "disable",
           "/" + manager->configFile().string() + ": " + std::string(manager->name()) +
               " 자동 로그인 끄기");
      return;
    }
    writeConfig(*manager, std::nullopt, "disabled");
  }
};

}  // namespace

// The returned text is an error; nothing returned means the check took place and `matches` holds
// its answer.
std::optional<std::string> PowerHelper::checkPassword(const fs::path& root, const std::string& user,
                                                      const std::string& password, bool& matches) {
  // Set first, so that each error exit below leaves it false.
  matches = false;
  std::ifstream in(root / "etc/shadow");
  if (!in) return std::string("etc/shadow: ") + std::strerror(errno);
  std::string line;
  std::optional<std::string> hash;
  while (std::getline(in, line)) {
    if (line.rfind(user + ":", 0) != 0) continue;
    auto start = user.size() + 1;
    // In "alice:HASH:19000:..." start is 6 and the field ends at the next colon. The loop does not
    // stop at a match, so with several entries for one name the last counts.
    hash = line.substr(start, line.find(':', start) - start);
  }
  if (!hash) return std::string("no shadow entry");
  // An empty field is refused too: an account without a password cannot be confirmed by one.
  if (hash->empty() || (*hash)[0] == '!' || (*hash)[0] == '*') return std::string("locked account");
  auto data = std::make_unique<crypt_data>();
  // The stored hash is passed as the setting: crypt takes the method and salt from its head, so
  // the right password gives the identical string. Failure shows as null or as a string starting
  // with '*', depending on the library.
  const char* computed = ::crypt_r(password.c_str(), hash->c_str(), data.get());
  matches = computed != nullptr && computed[0] != '*' && *hash == computed;
  ::explicit_bzero(data.get(), sizeof(crypt_data));
  return std::nullopt;
}

int PowerHelper::run(int input, const Line& writeLine, const Environment& environment) {
  // Both frames must be there before anything is done; a job whose password frame is missing is
  // refused even if it needs no password.
  auto job = readFrame(input, kMaxJobBytes);
  auto passwordText = job ? readFrame(input, kMaxPasswordBytes) : std::nullopt;
  if (!job || !passwordText) {
    writeLine(PowerSetupOutput::line({"error", "exception", "할 일을 받지 못했어요"}));
    return 1;
  }
  platform::SecretBytes password(*passwordText);
  base::text::wipeText(*passwordText);
  auto plan = PowerSetupPlan::fromHeader(*job);
  if (!plan) {
    writeLine(PowerSetupOutput::line({"error", "exception", "할 일을 읽지 못했어요"}));
    return 1;
  }
  // A dry run is let through without elevation, since it writes nothing.
  if (!plan->dryRun && !environment.elevated) {
    writeLine(PowerSetupOutput::line({"error", "not-elevated", ""}));
    return 1;
  }
  Runner runner{environment, writeLine, plan->dryRun};
  for (const auto& id : plan->fix) {
    // An id this helper does not know fails as a step of its own and the remaining items still
    // run.
    if (id == "wol-nic")
      runner.wakeOnLAN();
    else
      runner.step(id, "failed", "unknown", "");
  }
  if (plan->autoLogin) {
    if (const auto* enable = std::get_if<PowerSetupPlan::Enable>(&*plan->autoLogin))
      runner.enableAutoLogin(enable->account, password);
    else
      runner.disableAutoLogin();
  }
  // Covers the paths that never reached the wipe in enableAutoLogin: dry runs, early refusals,
  // turning sign-in off.
  password.wipe();
  // Says that the job was worked through, not that each step succeeded. Without it a reader can
  // tell that the helper ended early.
  writeLine(PowerSetupOutput::line({"done"}));
  return 0;
}

}  // namespace varnel::core
