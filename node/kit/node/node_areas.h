#pragma once
// NodeAreas: the node's parts and areas as its owner reaches them (the server, the node
// program, the tests), without the node (node.h). Made by Node::create once every area
// stands; a reference is valid while the node holds the area, which it does until ~Node.
//
//   SessionHost* host = node->areas().sessions.host(sessionID);
//
// Thread safety: the parts marked thread-safe may be used from any thread; everything else
// is affine to the node's executor. A handle to what may outlive the node or go before it
// (the device network's supervisor, the relay book, the remote desk, the share gates) is the
// node's own shared pointer: a route makes its weak handle of it once, while the node stands.

#include <memory>
#include <string>

#include "base/async/clock.h"
#include "node/kit/net/client_relay.h"
#include "platform/instance/log_lines.h"

namespace varnel::http {
class IoReactor;
}  // namespace varnel::http

namespace varnel::kit {

class BooksDesk;
class ChatDelivery;
class ClientDesk;
class ClientHub;
class FileArea;
class HistoryDesk;
class HookDesk;
class MemoEditor;
class MeshMark;
class NetSupervisor;
class Pairing;
class PolishDesk;
class PortService;
class PowerDesk;
class PublishSchedule;
class ReceivedDesk;
class RemoteDesk;
class ScreenStream;
class SenderDesk;
class SessionControls;
class SessionHub;
class SessionPrompts;
class ShareDesk;
class ShareGates;
class TerminalFontCatalog;
class TerminalRegistry;
class UpdateRestarts;

struct NodeAreas {
  // ---- the node's own parts ----
  base::Clock& clock;
  // Terminals and the hook route's timers run there. Thread-safe.
  http::IoReactor& reactor;
  const platform::LogLines& log;
  Pairing& pairing;
  // The run's secret the hooks, status lines and tools carry. Immutable.
  const std::string& hookToken;
  // This run's mesh secret: what tells requests through the device network apart. Immutable.
  const MeshMark& mark;
  // The terminal font announced to clients and served by the font route. Thread-safe.
  const std::shared_ptr<TerminalFontCatalog>& terminalFonts;
  // Every hosted terminal for the connections' fast path. Thread-safe.
  TerminalRegistry& terminals;
  // What the clients must be sent: one publish 0.1 s after the first mark.
  PublishSchedule& marks;

  // ---- the areas, on the node's executor ----
  ClientHub& clients;
  ClientDesk& clientDesk;
  SessionHub& sessions;
  SessionControls& controls;
  SessionPrompts& prompts;
  ChatDelivery& chat;
  HookDesk& hooks;
  BooksDesk& books;
  UpdateRestarts& updates;
  HistoryDesk& history;
  PolishDesk& polish;
  MemoEditor& memoEditor;
  FileArea& files;
  PowerDesk& power;
  ShareDesk& shares;
  SenderDesk& senders;
  ReceivedDesk& received;
  const std::shared_ptr<RemoteDesk>& remote;
  const std::shared_ptr<ShareGates>& gates;

  // ---- thread-safe areas ----
  // The device network on its own actor.
  const std::shared_ptr<NetSupervisor>& net;
  // The clients' sockets relayed to other PCs, ended by the node's stop.
  const std::shared_ptr<ClientRelay::Book>& relays;
  // Forwarded ports (its calls block).
  const std::shared_ptr<PortService>& ports;
  // The one screen stream.
  const std::shared_ptr<ScreenStream>& screen;
};

}  // namespace varnel::kit
