// The client messages about the PC behind a node: device network, power, ports,
// shells, node name and settings, the agent CLI's setup, the control-PC check,
// usage and command suggestions.

#include <array>
#include <string>

#include "base/json/record_coding.h"
#include "node/wire/message/client_message_table.h"
#include "node/wire/message/message_table.h"

namespace varnel::wire::client_message_detail {
namespace {

using base::maybe;
using base::need;
using MachineRow = ClientMessage;
using P = PowerCommand;

// Shared by the type list, the table row and the comparison in decodePower, so the check of the
// mode can't drift away from the type it guards.
constexpr std::string_view kKeepAwakeType = "power.keepAwake";

// Order matters: plainPowerTable picks its type strings by index. A new entry placed before
// "power.sleep", for instance, would become the type that P::Sleep is written with. The list is
// also what the Power row reads and what powerTypes() hands out. Raising the size without adding
// an entry would leave an empty string at the end.
constexpr std::array<std::string_view, 9> kPowerTypes = {
    "power.wake",     "power.sleep",       "power.restart",
    "power.shutdown", kKeepAwakeType,      "power.allowRemote",
    P::kSetupType,    P::kLockOnStartType, P::kDisableAutoLoginType,
};

// The six power commands the envelope codes itself; PowerCommand codes the three
// setup-related ones.
const auto& plainPowerTable() {
  // Built once, on the first call. The rows produce P::Value alternatives rather than messages, so
  // decodePower wraps the result. The setup-related commands have no row here, which is why
  // callers deal with those before they turn to this table.
  static const auto rows = messageTable<P::Value>(
      messageCase<P::Wake>(kPowerTypes[0], need(Key::machine, &P::Wake::machine)),
      messageCase<P::Sleep>(kPowerTypes[1]), messageCase<P::Restart>(kPowerTypes[2]),
      messageCase<P::Shutdown>(kPowerTypes[3]),
      messageCase<P::KeepAwake>(kKeepAwakeType, need(Key::mode, &P::KeepAwake::mode)),
      messageCase<P::AllowRemote>(kPowerTypes[5], need(Key::on, &P::AllowRemote::on)));
  return rows;
}

// Gives the type string a Power message is written with, since its row in machineTable has none of
// its own. P::Sleep, for example, has no setup type and gets "power.sleep" from the plain table.
std::string_view powerType(const MachineRow::Power& power) {
  if (const std::optional<std::string_view> type = power.command.setupType()) return *type;
  // Dereferenced without a check, which relies on the setup commands having returned above. A new
  // plain command needs a row in plainPowerTable before it can be written.
  return *plainPowerTable().typeOf(power.command.value);
}

// Reads any type in kPowerTypes, in three steps: setup types go to PowerCommand, a keep-awake mode
// is checked against its set, and what remains is read by the plain table.
ClientMessage decodePower(std::string_view type, const base::ObjectReader& reader) {
  if (P::setupTypes().contains(type)) return MachineRow::Power{P::fromSetup(type, reader)};
  if (type == kKeepAwakeType) {
    // The mode is read as plain text first, so that a missing mode or a number fails the message,
    // while a text outside the set, such as "sometimes", gets past this line and is turned into
    // Unknown below.
    const std::optional<WirePower::KeepAwake> mode =
        base::enumFromRaw<WirePower::KeepAwake>(reader.need<std::string>(Key::mode));
    // Unknown keeps the type but not the mode, so writing the message again gives the type alone.
    if (!mode) return MachineRow::Unknown{std::string(type)};
  }
  // For keep-awake the table reads the mode a second time, now known to be in the set.
  return MachineRow::Power{P{*plainPowerTable().decode(type, reader.object(), reader.options())}};
}

// The command's members beside "type". Writing only: the row reads by hand
// (decodePower), since a keep-awake mode outside the set makes the message Unknown.
struct PowerMembers {
  using Record = MachineRow::Power;

  void encodeInto(const MachineRow::Power& power, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    base::ObjectWriter writer(options);
    // encodeSetup both tests and writes: when it returns true, the members are in the writer;
    // otherwise the writer is left aside and the plain table encodes the command.
    base::WireJSON members = power.command.encodeSetup(writer)
                                 ? writer.finish()
                                 : *plainPowerTable().encode(power.command.value, options);
    // Keys and values are moved out, which is fine because members is a local that isn't used
    // again.
    for (base::WireJSONMember& m : *members.mutableObject()) {
      object.set(std::move(m.key), std::move(m.value));
    }
  }
};

// Each row lists its members in the order they are read.
const auto& machineTable() {
  // A row with an empty type covers a family of types: alsoReads lists those it accepts and
  // typedBy picks the one to write. Where two cases share a type string, as with "shell.open" and
  // "usage.refresh", one row decides between them on reading and the other is marked encodeOnly.
  static const auto rows = messageTable<ClientMessage>(
      messageCase<MachineRow::Net>("", flattened(&MachineRow::Net::command))
          .alsoReads(NetCommand::types())
          .typedBy([](const MachineRow::Net& net) { return net.command.type(); }),
      messageCase<MachineRow::Power>("", PowerMembers{})
          .alsoReads(kPowerTypes)
          .typedBy(&powerType)
          .decodedBy(&decodePower),
      messageCase<MachineRow::OpenPort>("port.open", need(Key::machine, &MachineRow::OpenPort::machine),
                               need(Key::port, &MachineRow::OpenPort::port),
                               maybe(Key::label, &MachineRow::OpenPort::label),
                               maybe(Key::keep, &MachineRow::OpenPort::keep)),
      messageCase<MachineRow::ClosePort>("port.close", need(Key::id, &MachineRow::ClosePort::id)),
      messageCase<MachineRow::ListPorts>("ports.list", need(Key::request, &MachineRow::ListPorts::request)),
      messageCase<MachineRow::OpenShell>("shell.open", need(Key::workspace, &MachineRow::OpenShell::workspace))
          .decodedBy([](std::string_view, const base::ObjectReader& reader) -> ClientMessage {
            // An absent or null workspace gives an empty optional, but a value that is no UUID
            // fails the message, so a malformed id doesn't fall through to the machine's shell.
            if (auto workspace = reader.maybe<base::Uuid>(Key::workspace)) {
              return MachineRow::OpenShell{*workspace};
            }
            return MachineRow::OpenMachineShell{};
          }),
      messageCase<MachineRow::OpenMachineShell>("shell.open").encodeOnly(),
      messageCase<MachineRow::CloseShell>("shell.close", need(Key::id, &MachineRow::CloseShell::id)),
      messageCase<MachineRow::RenameNode>("node.rename", need(Key::name, &MachineRow::RenameNode::name)),
      messageCase<MachineRow::GetNodeSettings>("node.settings.get"),
      messageCase<MachineRow::SetNodeSettings>("node.settings.set",
                                      maybe(Key::settings, &MachineRow::SetNodeSettings::settings)),
      messageCase<MachineRow::RunSetup>("setup.run", need(Key::action, &MachineRow::RunSetup::action))
          .decodedBy(rawValueOrUnknown(Key::action, &MachineRow::RunSetup::action)),
      messageCase<MachineRow::CheckControl>("control.check", maybe(Key::keep, &MachineRow::CheckControl::keep)),
      messageCase<MachineRow::CheckUsage>("usage.refresh", need(Key::request, &MachineRow::CheckUsage::request))
          .decodedBy([](std::string_view, const base::ObjectReader& reader) -> ClientMessage {
            // Here too, null counts as absent, and a request that is no text fails the message.
            if (auto request = reader.maybe<std::string>(Key::request)) {
              return MachineRow::CheckUsage{std::move(*request)};
            }
            return MachineRow::RefreshUsage{};
          }),
      messageCase<MachineRow::RefreshUsage>("usage.refresh").encodeOnly(),
      messageCase<MachineRow::Commands>("commands", need(Key::workspace, &MachineRow::Commands::workspace)));
  return rows;
}

}  // namespace

const Area& machineArea() { return areaOf<&machineTable>(); }

// The span views a constant of static lifetime, so callers may keep it. It includes the
// setup-related types.
std::span<const std::string_view> powerTypes() { return kPowerTypes; }

}  // namespace varnel::wire::client_message_detail
