#pragma once
// The power setup's values: the job the node hands the root helper (PowerSetupPlan, sent as
// JSON on the helper's private channel), the helper's line output read back into a report
// (PowerSetupOutput, PowerSetupReport), and the account that automatic sign-in uses.
//
//   PowerSetupPlan plan{.fix = {"wol-nic"}, .autoLogin = PowerSetupPlan::Disable{}};
//   plan.summary()                                   // "wol-nic, 자동 로그인 끄기"
//   auto report = PowerSetupOutput::report("step\twol-nic\tchanged\tchanged\tenp3s0\ndone\n");
//
// The helper's lines are tab-separated fields (inside a field, runs of tabs, carriage
// returns and line feeds are one space):
//   "step" id state code detail | "plan" id code detail | "error" code detail | "done"
//
// Thread safety: plain values and pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/wire/state/wire_power.h"

namespace varnel::core {

// The account automatic sign-in is for. On Linux every account is "local": `user` is the
// login name and `domain` this PC's host name.
struct WindowsAccount {
  enum class Kind { Local, Microsoft, Domain, AzureAD };
  Kind kind = Kind::Local;
  std::string user;
  std::string domain;
  bool operator==(const WindowsAccount&) const = default;
};
// "local", "microsoft", "domain", "azuread".
std::string_view rawKind(WindowsAccount::Kind kind);
std::optional<WindowsAccount::Kind> accountKindFromRaw(std::string_view raw);

struct PowerSetupPlan {
  struct Enable {
    WindowsAccount account;
    bool operator==(const Enable&) const = default;
  };
  struct Disable {
    bool operator==(const Disable&) const = default;
  };

  std::vector<std::string> fix;  // check ids to repair, in order
  std::optional<std::variant<Enable, Disable>> autoLogin;  // none: leave sign-in alone
  bool dryRun = false;

  // The fix ids, then "자동 로그인 끄기" or "자동 로그인 켜기(<user>)", joined with ", ";
  // prefixed with "확인만: " for a dry run.
  std::string summary() const;
  // The job as compact JSON with sorted keys: "account" ({"domain","kind","user"}, only for
  // enable), "autoLogin" ("enable", "disable" or ""), "dryRun", "fix".
  std::string header() const;
  // Reads a job written by header(); nothing when it is not one.
  static std::optional<PowerSetupPlan> fromHeader(std::string_view json);

  bool operator==(const PowerSetupPlan&) const = default;
};

struct PowerSetupReport {
  struct Planned {
    std::string id;
    std::string detail;
    bool operator==(const Planned&) const = default;
  };
  wire::WirePower::SetupResult result;
  std::vector<Planned> planned;

  // Outcome canceled, "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요".
  static PowerSetupReport canceled();
  // Outcome failed with `message`, nothing else.
  static PowerSetupReport failed(std::string message);

  bool operator==(const PowerSetupReport&) const = default;
};

struct PowerSetupOutput {
  // Reads the helper's whole output: an "error" line makes the outcome failed with its
  // message; else "done" gives partial (a step failed) or done; without "done" the helper
  // ended early: failed, "자동 설정 도우미가 중간에 끝났어요". Steps and planned items are
  // kept in every case.
  static PowerSetupReport report(std::string_view output);
  // The note shown for one step's code and detail (the detail cut to 300 characters).
  static std::optional<std::string> note(std::string_view id, std::string_view code,
                                         std::string_view detail);
  // The run's message for an "error" line.
  static std::string errorText(std::string_view code, std::string_view detail);
  // One output line: fields cleaned of tabs and line breaks, joined with tabs, "\n" ended.
  static std::string line(std::initializer_list<std::string_view> fields);
};

// Splits at newlines (CR LF is one), dropping empty lines; each line at tabs, keeping empty
// fields, each field trimmed of spaces and tabs.
std::vector<std::vector<std::string>> splitTabLines(std::string_view text);
// The first `limit` code points of `text`.
std::string firstCharacters(std::string_view text, std::size_t limit);

}  // namespace varnel::core
