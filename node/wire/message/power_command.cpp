/*
 * Gives the setup-related power commands their JSON form and all power commands a text form
 * without the password. On reading, fromSetup picks the case from the type and decodes "autoLogin"
 * through the file-local AutoLoginBody; on writing, setupType names the type and encodeSetup adds
 * the members to the caller's object. The password travels in a SecretText, which zeroes the
 * buffers it gives up.
 */
#include "node/wire/message/power_command.h"
#include "base/overloaded.h"

#include <ostream>

#include "base/json/record_coding.h"
#include "base/text/wipe.h"

namespace varnel::wire {

using base::CodingOptions;
using base::WireJSON;

// ---- SecretText -------------------------------------------------------------------------

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { base::text::wipeText(text); }

// The initializer takes the bytes before the body wipes the source; the other order would pass on
// a wiped password. Being noexcept lets a growing std::vector move its elements instead of copying
// them.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  base::text::wipeText(other.text_);
}

// Without the self check, assigning an object to itself would wipe the text and then copy the
// wiped result.
SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    // Wiped before the copy, because a shorter text covers only part of the buffer: "pw" and its
    // end mark written over "hunter2" would leave "ter2" behind.
    base::text::wipeText(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    base::text::wipeText(text_);
    text_ = std::move(other.text_);
    // A short text is copied out of the source's inline buffer, not handed over, so its bytes are
    // still there after the move.
    base::text::wipeText(other.text_);
  }
  return *this;
}

// Runs before text_ itself is destroyed, while the buffer still belongs to this object.
SecretText::~SecretText() { base::text::wipeText(text_); }

// The text parameter has no name, so nothing about it, not even whether it is empty, can reach the
// output.
std::ostream& operator<<(std::ostream& out, const SecretText&) { return out << "\u2026"; }

// ---- AutoLoginRequest -------------------------------------------------------------------

std::string AutoLoginRequest::description() const {
  std::string text(kTextOpening);
  text += lockOnStart ? "true" : "false";
  text += kTextClosing;
  return text;
}

std::ostream& operator<<(std::ostream& out, const AutoLoginRequest& request) {
  return out << request.description();
}

namespace {

// The object under "autoLogin": the only place the password is written or read. Kept
// out of the header so that nothing else gives the request a JSON form.
struct AutoLoginBody {
  AutoLoginRequest request;
};

// Throws when "password" is missing or not a string, or when "lockOnStart" has the wrong kind; an
// absent or null "lockOnStart" becomes true.
void wireDecode(const WireJSON& value, const CodingOptions& options, AutoLoginBody& out) {
  const base::ObjectReader body(value, options);
  out.request.password = SecretText(body.need<std::string>("password"));
  out.request.lockOnStart = body.maybe<bool>("lockOnStart").value_or(true);
}

WireJSON wireEncode(const AutoLoginBody& value, const CodingOptions& options) {
  base::ObjectWriter body(options);
  // Written even when it holds the default, so {"password":"pw"} read and written again gains
  // "lockOnStart":true.
  body.put("lockOnStart", value.request.lockOnStart);
  body.put("password", value.request.password.text());
  return body.finish();
}

}  // namespace

// ---- PowerCommand -----------------------------------------------------------------------

const std::set<std::string, std::less<>>& PowerCommand::setupTypes() {
  // The transparent std::less<> lets callers look up a string_view without building a string
  // first.
  static const std::set<std::string, std::less<>> kTypes{
      std::string(kSetupType), std::string(kLockOnStartType), std::string(kDisableAutoLoginType)};
  return kTypes;
}

// The views refer to static constants, so they stay valid after the command is gone. The generic
// lambda takes the remaining cases, which means a case added to the variant gives nullopt here
// without a compile error.
std::optional<std::string_view> PowerCommand::setupType() const {
  return std::visit(
      base::Overloaded{
          [](const Setup&) -> std::optional<std::string_view> { return kSetupType; },
          [](const LockOnStart&) -> std::optional<std::string_view> { return kLockOnStartType; },
          [](const DisableAutoLogin&) -> std::optional<std::string_view> {
            return kDisableAutoLoginType;
          },
          [](const auto&) -> std::optional<std::string_view> { return std::nullopt; },
      },
      value);
}

bool PowerCommand::encodeSetup(base::ObjectWriter& to) const {
  return std::visit(base::Overloaded{
                        [&](const Setup& setup) {
                          if (setup.autoLogin) {
                            to.put(SetupKey::autoLogin, AutoLoginBody{*setup.autoLogin});
                          }
                          // True means that the command belongs to the setup group, not that a
                          // member was written; a Setup without a request writes none.
                          return true;
                        },
                        [&](const LockOnStart& lock) {
                          to.put(SetupKey::on, lock.on);
                          return true;
                        },
                        [](const DisableAutoLogin&) { return true; },
                        [](const auto&) { return false; },
                    },
                    value);
}

PowerCommand PowerCommand::fromSetup(std::string_view setupType, const base::ObjectReader& from) {
  if (setupType == kSetupType) {
    std::optional<AutoLoginBody> body = from.maybe<AutoLoginBody>(SetupKey::autoLogin);
    if (!body) return PowerCommand{Setup{}};
    // Moving the request out lets SecretText wipe the copy left in body.
    return PowerCommand{Setup{std::move(body->request)}};
  }
  // Has to come before the last return, which would demand an "on" member that this message need
  // not carry.
  if (setupType == kDisableAutoLoginType) return PowerCommand{DisableAutoLogin{}};
  return PowerCommand{LockOnStart{from.need<bool>(SetupKey::on)}};
}

std::string PowerCommand::description() const {
  const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  // There is no generic lambda here, so a new case in the variant fails to compile until it gets a
  // text. The lambdas must all return std::string, hence the explicit conversions of plain
  // literals.
  return std::visit(
      base::Overloaded{
          [](const Wake& wake) { return "PowerCommand.wake(machine: " + wake.machine + ")"; },
          [](const KeepAwake& keep) {
            return "PowerCommand.keepAwake(" + std::string(base::rawValue(keep.mode)) + ")";
          },
          [&](const AllowRemote& allow) {
            return "PowerCommand.allowRemote(" + flag(allow.on) + ")";
          },
          [](const Setup& setup) {
            return "PowerCommand.setup(" +
                   (setup.autoLogin ? setup.autoLogin->description() : std::string("nil")) + ")";
          },
          [&](const LockOnStart& lock) {
            return "PowerCommand.lockOnStart(" + flag(lock.on) + ")";
          },
          [](const Sleep&) { return std::string("PowerCommand.sleep"); },
          [](const Restart&) { return std::string("PowerCommand.restart"); },
          [](const Shutdown&) { return std::string("PowerCommand.shutdown"); },
          [](const DisableAutoLogin&) { return std::string("PowerCommand.disableAutoLogin"); },
      },
      value);
}

std::ostream& operator<<(std::ostream& out, const PowerCommand& command) {
  return out << command.description();
}

std::ostream& operator<<(std::ostream& out, const PowerCommand::Setup& setup) {
  // Wraps a copy of the setup in a PowerCommand to share its text form; the copy's password is
  // wiped when the temporary is destroyed.
  return out << PowerCommand{setup}.description();
}

}  // namespace varnel::wire
