#pragma once
// WireNet: the node's published view of this PC's place in the device network:
// whether it is joining or has joined, its name and device ID there, the control
// server when this PC is the control PC, the machines of the network with their
// reachability and wake facts, browser access through the relay, and the signed-in
// hosted account. The network hub holds exactly one current view and sends it as
// "net"; every change produces a whole new value, sent only when it differs.
//
//   WireNet view = WireNet::off();          // {"machines":[],"phase":"off"}
//   view.machineName("nodekey:abc");        // the display name, or nothing
//   WireNet::Account::isEmail("me@example.com");
//
// The account checks and machineName treat canonically equivalent Unicode texts as
// equal. The wake record is WireNetWake (wire_lan.h), named here WireNet::Wake;
// wakeVia and lanInUse live beside it.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "node/wire/net/wire_lan.h"

namespace varnel::wire {

struct WireNet {
  enum class Phase { Off, Starting, Joined, Failed };
  // The scope of a control PC's server: the local network or the internet.
  enum class Scope { Local, Internet };

  using Wake = WireNetWake;

  struct Control {
    std::string url{};     // the control address the other machines use
    bool running = false;  // the server runs and has reported ready
    Scope scope = Scope::Local;
    // The three below stay absent until the server has reported ready.
    std::optional<std::string> localURL{};
    std::optional<bool> mapped{};              // a router port mapping was reported
    std::optional<bool> loopback{};            // this PC reaches its public address from inside
    std::optional<std::string> previousURL{};  // before the public address last changed
    bool operator==(const Control&) const = default;
  };

  // This PC's link to the control server, as its network helper reports it: while it is
  // down the machines are as the control server last listed them, and a machine no tunnel
  // reaches is refused at once.
  struct ControlLink {
    bool online = false;
    std::optional<std::int64_t> offlineFor{};  // whole seconds since the link went down
    std::optional<std::string> resumedAt{};    // the latest wake-up of the helper's PC
    std::optional<std::int64_t> slept{};       // whole seconds that wake-up's pause lasted
    bool operator==(const ControlLink&) const = default;
  };

  struct Machine {
    std::string id{};    // device ID in the network
    std::string name{};  // the learned name for the ID, else the host name
    std::optional<std::string> hostname{};
    std::string os{};  // as the helper reports it; "" when none
    bool online = false;
    bool direct = false;  // a direct connection exists (no relay)
    std::optional<std::string> relay{};
    std::optional<Wake> wake{};                         // added by the wake book
    std::optional<std::vector<std::string>> wakeVia{};  // online machines that can wake it
    bool operator==(const Machine&) const = default;
  };

  struct Web {
    enum class Status { Connecting, Online, Failed };

    std::optional<std::string> key{};      // public key of this PC's relay identity
    bool enabled = false;                  // this PC holds a relay certificate
    std::optional<Status> status{};        // only while enabled
    std::optional<std::string> message{};  // only while enabled
    bool operator==(const Web&) const = default;
  };

  struct Account {
    std::string email{};
    std::optional<bool> remembered{};  // the node sends only true
    std::optional<bool> remote{};      // the node sends only false (this PC only)

    // A rough plausibility check, not an address parser: not empty, at most 254
    // user-perceived characters, holds an "@", and no control, format, space,
    // line or paragraph separator character (general categories Cc, Cf, Zs, Zl,
    // Zp). Several "@", an "@" at either end and non-ASCII letters all pass.
    static bool isEmail(std::string_view text);
    // 1 to 63 characters, each one of "abcdefghijklmnopqrstuvwxyz0123456789._-".
    static bool isNetworkName(std::string_view text);
    // Whether a mesh user name belongs to a network: false for an empty network;
    // true when the user equals the network or begins with the network and "@".
    // Case-sensitive.
    static bool user(std::string_view user, std::string_view network);

    bool operator==(const Account&) const = default;
  };

  Phase phase = Phase::Off;
  std::optional<std::string> message{};  // Korean status or failure text for the user
  std::optional<std::string> name{};     // this PC's name in the network, once known
  std::optional<std::string> id{};       // this PC's device ID, once known
  std::optional<Control> control{};      // only on a control PC
  std::optional<ControlLink> controlLink{};  // while this PC's helper is joined
  std::vector<Machine> machines{};       // as this PC's helper sees them, in order
  std::optional<Web> web{};
  std::optional<Account> account{};

  // A PC in no device network: phase off, no machines, nothing else.
  static WireNet off() { return WireNet{}; }

  // The name of the first machine whose id equals `deviceID`; nothing when none.
  std::optional<std::string> machineName(std::string_view deviceID) const;

  bool operator==(const WireNet&) const = default;
};

// Raw texts: "off", "starting", "joined", "failed"; "local", "internet";
// "connecting", "online", "failed".
std::span<const base::EnumName<WireNet::Phase>> enumNames(WireNet::Phase);
std::span<const base::EnumName<WireNet::Scope>> enumNames(WireNet::Scope);
std::span<const base::EnumName<WireNet::Web::Status>> enumNames(WireNet::Web::Status);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNet::Control&);
base::WireJSON wireEncode(const WireNet::Control&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNet::ControlLink&);
base::WireJSON wireEncode(const WireNet::ControlLink&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNet::Machine&);
base::WireJSON wireEncode(const WireNet::Machine&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNet::Web&);
base::WireJSON wireEncode(const WireNet::Web&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNet::Account&);
base::WireJSON wireEncode(const WireNet::Account&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNet&);
base::WireJSON wireEncode(const WireNet&, const base::CodingOptions&);

}  // namespace varnel::wire
