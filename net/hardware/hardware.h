#pragma once
// Hardware tag: a stable, opaque identifier of this PC and user, which `join` advertises
// with its mesh node so the control server and peers can tell when several mesh nodes
// belong to one PC and user.
//
//   std::string id = hardwareID();          // 32 lower-case hex digits, or "" for no tag
//   std::string tag = "varnel-hw-" + id;
//   hardwareFromApp(tag) == id;             // read back from a node's application id
//
// The id is the first 16 bytes of SHA-256 over "varnel-hardware/1", a zero byte, the
// normalised machine id, a zero byte and the user id. On Linux the machine id is
// /etc/machine-id (else /var/lib/dbus/machine-id) and the user id is the process's real
// uid in decimal: they stand where Windows has the registry's MachineGuid and the token's SID.
//
// Thread safety: pure functions, except hardwareID(), which reads a file (blocking I/O).

#include <string>
#include <string_view>

namespace varnel::net {

inline constexpr std::string_view kHardwarePrefix = "varnel-hw-";

// The id for this PC and user; empty when the machine id cannot be read or is empty.
std::string hardwareID();
// The id for a given machine id and user id (pure); empty when the normalised machine id is.
std::string hardwareIDFor(std::string_view machineID, std::string_view userID);
// Surrounding white space trimmed, lower-cased (ASCII).
std::string normalizedMachineID(std::string_view machineID);
// The 32 digits an application id carries ("varnel-hw-" and exactly 32 of 0-9, a-f), else "".
std::string hardwareFromApp(std::string_view applicationID);
// Whether a text is exactly 32 lower-case hexadecimal digits.
bool isHardwareID(std::string_view text);

}  // namespace varnel::net
