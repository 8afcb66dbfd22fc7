#pragma once
// NodeProgram: a whole node for what runs one without naming the node's class (the node
// program, the end-to-end tests, the benchmarks). It holds the owner's hold on the node
// (Node::create's, with its lifetime rules: letting go off an executor waits until the node
// is destroyed) and hands out what such a program uses: the executor, the areas view, the
// node's start and stop. A NodeServer made over it serves the node.
//
//   auto node = NodeProgram::create(folders, configuration, clock, pool, log);
//   NodeServer server(node, adminSecret, std::nullopt, pool, log);
//   auto port = server.start("127.0.0.1", 0);            // starts the node too
//   base::blocking(node.executor(), [&] { return node.areas().sessions.list(); });
//   server.stop();                                       // stops the node too
//   node.reset();                                        // after the server is gone
//
// Thread safety: create, reset and the move from the owner's thread (not an executor, not
// the node's reactor); the rest as Node's (areas(): see node_areas.h).

#include <cstdint>
#include <memory>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "node/kit/node/node_areas.h"
#include "node/kit/node/node_configuration.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

class NodeOwner;
class NodeServer;
struct SessionCounts;

class NodeProgram {
 public:
  NodeProgram();
  NodeProgram(NodeProgram&& other) noexcept;
  NodeProgram& operator=(NodeProgram&& other) noexcept;
  ~NodeProgram();

  // As Node::create: reads or makes the node's identity and pairing, builds its areas.
  static NodeProgram create(NodeFolders folders, NodeConfiguration configuration, base::Clock& clock,
                            base::BlockingPool& pool, platform::LogLines log);

  explicit operator bool() const;
  // Lets the node go (see NodeOwner::reset); a server made over it must be gone first.
  void reset();

  // Only while a node is held.
  base::SerialExecutor& executor() const;
  const NodeAreas& areas() const;
  platform::NodeIdentity identity() const;
  // The node's own start and stop, for a node run without a server (a server starts and
  // stops its node itself).
  base::Task<void> start(std::uint16_t port) const;
  base::Task<void> stop() const;
  base::Task<SessionCounts> sessionCounts() const;

 private:
  friend class NodeServer;
  const NodeOwner& owner() const { return *owner_; }

  std::unique_ptr<NodeOwner> owner_;
};

}  // namespace varnel::kit
