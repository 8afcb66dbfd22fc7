/*
 * Turns the agent's status output into a ClaudeAuthStatus, and that plus the program's path into a
 * setup state.
 */
#include "node/core/launch/claude_setup.h"

#include "base/json/wire_json.h"

namespace varnel::core {

std::optional<ClaudeAuthStatus> ClaudeAuthStatus::parse(std::string_view output) {
  auto parsed = base::WireJSON::parse(output);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON& value = parsed.value();
  const base::WireJSON* loggedIn = value["loggedIn"];
  // Tests that a bool is present, not that it is true: false is a valid status, while "yes" as a
  // string makes the whole output unreadable.
  if (!loggedIn || !loggedIn->boolValue()) return std::nullopt;
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const base::WireJSON* member = value[key];
    // A member of another type counts as absent, so "email": 5 does not spoil the rest.
    const std::string* s = member ? member->stringValue() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  return ClaudeAuthStatus{*loggedIn->boolValue(), text("authMethod"), text("subscriptionType"),
                          text("email")};
}

namespace ClaudeSetups {

std::string_view rawValue(ClaudeSetup setup) {
  switch (setup) {
    case ClaudeSetup::Checking:
      return "checking";
    case ClaudeSetup::NotInstalled:
      return "notInstalled";
    case ClaudeSetup::NotLoggedIn:
      return "notLoggedIn";
    case ClaudeSetup::Ready:
      return "ready";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "checking";
}

std::vector<std::string> loginArguments(bool console) {
  return {"auth", "login", console ? "--console" : "--claudeai"};
}

ClaudeSetup evaluate(const std::optional<std::string>& executable,
                     const std::optional<ClaudeAuthStatus>& auth) {
  // Checked first, so a leftover signed-in status cannot make a missing program Ready.
  if (!executable) return ClaudeSetup::NotInstalled;
  if (!auth || auth->loggedIn) return ClaudeSetup::Ready;
  return ClaudeSetup::NotLoggedIn;
}

}  // namespace ClaudeSetups
}  // namespace varnel::core
