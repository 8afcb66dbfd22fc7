#pragma once
// PowerCommand: what a client asks of the node's power side — wake another PC, change a
// power setting, run the automatic power setup, or sleep, restart or shut down this PC.
// It travels as one flat client message whose "type" names the command ("power.wake",
// ...) and whose other members carry its arguments.
//
// The client envelope writes "type" and reads and writes the members of the six plain
// commands itself. For the three setup-related types it hands the whole message object
// to the functions here:
//
//   if (PowerCommand::setupTypes().contains(type))
//     command = PowerCommand::fromSetup(type, reader);       // throws DecodeFailure
//   ...
//   if (auto type = command.setupType()) {
//     writer.put("type", std::string(*type));
//     command.encodeSetup(writer);
//   }
//
// AutoLoginRequest carries a secret (the Windows password for automatic sign-in). It is
// never shown: its text form and stream output read
// "AutoLoginRequest(lockOnStart: true, password: …)", and a PowerCommand's text form
// uses that same form. The password leaves the process only inside "power.setup".
//
// Thread safety: plain values; every function is pure and safe from any thread
// (setupTypes() is built once, on first use, under the language's guarded
// initialisation).

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/coding.h"
#include "node/wire/state/wire_power.h"

namespace varnel::wire {

// A password's text that leaves no copy of its bytes behind: its buffer is overwritten with
// zeros when it is destroyed or assigned over, and so is the string it was moved from (a
// short string moved out of keeps its bytes in its own buffer). A decoded message passes
// through several moves (the decoding, the client's inbox) before the power area takes the
// password into locked memory; each step would otherwise leave a copy in freed memory.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const char* text) : text_(text) {}          // NOLINT: a value like a string's
  SecretText(const std::string& text) : text_(text) {}   // NOLINT
  // Takes the string's bytes and wipes what the move left in it.
  SecretText(std::string&& text);                        // NOLINT
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const SecretText& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

// "…", whatever the text: a failing test or a log line never shows it.
std::ostream& operator<<(std::ostream& out, const SecretText& text);

// Turning automatic Windows sign-in on during the power setup.
struct AutoLoginRequest {
  SecretText password{};    // secret: the Windows password of the sign-in account
  bool lockOnStart = true;  // lock the PC right after each automatic sign-in

  // The opening and closing of the text form; the password is never part of it.
  static constexpr std::string_view kTextOpening = "AutoLoginRequest(lockOnStart: ";
  static constexpr std::string_view kTextClosing = ", password: \u2026)";

  // "AutoLoginRequest(lockOnStart: false, password: …)", whatever the password.
  std::string description() const;

  bool operator==(const AutoLoginRequest&) const = default;
};
// Writes description(): loggers and test printers never see the password.
std::ostream& operator<<(std::ostream& out, const AutoLoginRequest& request);

struct PowerCommand {
  // "power.wake": send wake-on-LAN packets for this machine of the device network.
  struct Wake {
    std::string machine{};
    bool operator==(const Wake&) const = default;
  };
  // "power.keepAwake": the keep-awake mode.
  struct KeepAwake {
    WirePower::KeepAwake mode = WirePower::KeepAwake::Working;
    bool operator==(const KeepAwake&) const = default;
  };
  // "power.allowRemote": whether other devices may control this PC's power.
  struct AllowRemote {
    bool on = false;
    bool operator==(const AllowRemote&) const = default;
  };
  // "power.setup": run the elevated setup; with a request, also turn automatic sign-in on.
  struct Setup {
    std::optional<AutoLoginRequest> autoLogin{};
    bool operator==(const Setup&) const = default;
  };
  // "power.lockOnStart": lock the PC after an automatic sign-in.
  struct LockOnStart {
    bool on = false;
    bool operator==(const LockOnStart&) const = default;
  };
  struct Sleep {  // "power.sleep"
    bool operator==(const Sleep&) const = default;
  };
  struct Restart {  // "power.restart"
    bool operator==(const Restart&) const = default;
  };
  struct Shutdown {  // "power.shutdown"
    bool operator==(const Shutdown&) const = default;
  };
  struct DisableAutoLogin {  // "power.autoLogin.off": run the setup to turn sign-in off
    bool operator==(const DisableAutoLogin&) const = default;
  };

  // The members the setup-related commands use.
  struct SetupKey {
    static constexpr std::string_view autoLogin = "autoLogin";
    static constexpr std::string_view on = "on";
  };

  static constexpr std::string_view kSetupType = "power.setup";
  static constexpr std::string_view kLockOnStartType = "power.lockOnStart";
  static constexpr std::string_view kDisableAutoLoginType = "power.autoLogin.off";

  using Value = std::variant<Wake, KeepAwake, AllowRemote, Setup, LockOnStart, Sleep, Restart,
                             Shutdown, DisableAutoLogin>;
  Value value;

  // The three wire types whose members this type codes: "power.setup",
  // "power.lockOnStart", "power.autoLogin.off".
  static const std::set<std::string, std::less<>>& setupTypes();

  // The wire type of a setup-related command; nothing for the other six.
  std::optional<std::string_view> setupType() const;

  // Writes the members of a setup-related command into the message object that the
  // envelope is writing and returns true: "autoLogin" {"lockOnStart", "password"} for
  // Setup with a request (nothing without one), "on" for LockOnStart, nothing for
  // DisableAutoLogin. Any other command writes nothing and returns false.
  bool encodeSetup(base::ObjectWriter& to) const;

  // Reads a setup-related command of wire type `setupType` from the message object:
  // "power.setup" reads the optional "autoLogin" object (its "password" required, its
  // "lockOnStart" optional and true when absent); "power.autoLogin.off" reads nothing;
  // any other type reads "on" as a required boolean and gives LockOnStart. Throws
  // base::DecodeFailure when a member is missing or of the wrong kind. The envelope
  // calls it only for a type in setupTypes().
  static PowerCommand fromSetup(std::string_view setupType, const base::ObjectReader& from);

  // "PowerCommand.setup(AutoLoginRequest(lockOnStart: true, password: …))" and the like:
  // for logs; never shows a password.
  std::string description() const;

  bool operator==(const PowerCommand&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PowerCommand& command);
// "PowerCommand.setup(...)" as in PowerCommand's text form, so that the case alone (or
// the command's variant) never prints as raw bytes with the password among them.
std::ostream& operator<<(std::ostream& out, const PowerCommand::Setup& setup);

}  // namespace varnel::wire
