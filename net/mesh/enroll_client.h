#pragma once
// The device's side of the control server: enroll with an invite (make a key pair, prove
// the invite without sending it, check that the reply is signed by the server the invite
// names), write the device's nebula configuration, and long-poll the node list and
// blocklist.
//
//   auto device = TRY(enrollDevice(invite, dir, "pc-a", "Linux", hardwareID(), certs));
//   auto list = TRY(pollNodes(invite.controlURL, device, 0, 30.0));
//
// Files in `dir` (0700): "host.key" and "host.pub" (made here; the key never leaves the
// PC), "ca.crt" and "host.crt" (from the reply), all 0600. The EnrolledDevice itself is
// the caller's to keep.
//
// Thread safety: plain functions; they block on the network and on nebula-cert.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/failure.h"
#include "net/invite/invite.h"
#include "net/mesh/mesh_engine.h"
#include "net/mesh/nebula_cert.h"
#include "net/mesh/nebula_config.h"

namespace varnel::net {

struct EnrolledDevice {
  std::uint64_t id = 0;
  std::string address;
  std::string group;
  std::string lighthouse;
  std::vector<std::string> lighthouseHosts;
  std::string pollKey;    // HMAC key of polls (agreed with the server at enrollment)
  std::string serverKey;  // the server's raw Ed25519 public key
  // The public half of this PC's window key, registered by every poll (not saved: the key
  // file is the record).
  std::string windowKey;
  std::filesystem::path dir;
};

base::Result<EnrolledDevice, Failure> enrollDevice(const Invite& invite, const std::filesystem::path& dir,
                                                   const std::string& hostname, const std::string& os,
                                                   const std::string& hardware, NebulaCert& certs);

struct NodeList {
  std::int64_t version = 0;
  bool expired = false;
  std::vector<MeshPeer> nodes;
  std::vector<std::string> blocklist;
};

// One long poll: answers when the list changes after `version`, or after the server's hold.
// `run` names this join run (random, one per run; empty: none), so a bye of the run is not
// undone by one of its own polls still on the way.
base::Result<NodeList, Failure> pollNodes(const std::string& controlURL, const EnrolledDevice& device,
                                          std::int64_t version, double timeoutSeconds,
                                          const std::string& run = "");

// Whether a poll's failure is the control server answering that it has no record of this
// device: only then is it no longer a member; an unreachable server or any other refusal
// says nothing about that.
bool controlForgotDevice(const Failure& failure);

// Tells the control server this device's join run `run` stops, so members see it offline at
// once instead of after its online window. A server that does not know the word answers
// 404: a failure the caller may ignore, as the window then ends it.
base::Result<void, Failure> sayBye(const std::string& controlURL, const EnrolledDevice& device,
                                   const std::string& run, double timeoutSeconds);

// The nebula settings of an enrolled device.
NebulaConfig deviceNebulaConfig(const EnrolledDevice& device, const std::vector<std::string>& blocklist,
                                const std::string& tunDevice);

}  // namespace varnel::net
