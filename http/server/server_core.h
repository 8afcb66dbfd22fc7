#pragma once
// The reactor side of HTTPServer, shared with the handles it gives out (HTTPConnection,
// ServerWebSocket hold it weakly and reach it through posted jobs). Internal to http/. The
// server makes it with detail::makeServerCore (http_server.h); it is made of its
// connections, parked requests and upgrades (server_engine.cpp).
//
// Thread safety: the handles' calls below are thread-safe (they post to the reactor, but
// answerNow and take act at once on the reactor thread); the server's own calls come from
// its owner's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/files/unique_fd.h"
#include "http/io/io_reactor.h"
#include "http/io/socket.h"
#include "http/server/response_stream.h"

namespace varnel::http {

class ServerWebSocket;

namespace detail {

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  virtual ~ServerCore() = default;

  // The server's calls (HTTPServer::start, stop, checkDeadlines, openConnections and its
  // destructor's shutdown).
  virtual SocketResult<std::uint16_t> start() = 0;
  virtual void stopAccepting() = 0;
  virtual void shutdown() = 0;
  virtual void checkDeadlines() = 0;
  virtual std::size_t openConnections() = 0;

  // The handles' calls.
  // Writes the answer bytes, then closes the connection.
  virtual void answer(std::uint64_t id, std::string bytes) = 0;
  // The same, but on the reactor thread the bytes are written before it returns (a handler's
  // turn may go on with other work); elsewhere as answer.
  virtual void answerNow(std::uint64_t id, std::string bytes) = 0;
  // Takes the descriptor out of the reactor; blocks (off the reactor thread) until done.
  // Nothing when the connection is gone.
  struct Taken {
    int fd;
    std::string pending;
  };
  virtual std::optional<Taken> take(std::uint64_t id) = 0;
  // Writes the 101 answer and turns the connection into a WebSocket.
  virtual void upgrade(std::uint64_t id, std::string answer, std::shared_ptr<ServerWebSocket> socket) = 0;
  // Hands the socket's pending frames to the connection.
  virtual void flushWebSocket(std::uint64_t id) = 0;
  // Sends a close frame with `code` and `reason`, then closes.
  virtual void closeWebSocket(std::uint64_t id, std::uint16_t code, std::string reason) = 0;
  // Ends the connection's probation.
  virtual void admitWebSocket(std::uint64_t id) = 0;
  virtual void closeWebSocketAfter(std::uint64_t id, double grace) = 0;
  // A streamed answer: the head now, then `bodyLength` bytes of body through streamWrite;
  // streamEnd before all of them came closes the connection. The body's first bytes may
  // come with it (`first`, none when its count is 0), as streamFile takes them.
  virtual void streamStart(std::uint64_t id, std::string head, std::uint64_t bodyLength,
                           std::shared_ptr<ResponseStream> stream, FileSegment first) = 0;
  virtual void streamWrite(std::uint64_t id, std::string piece) = 0;
  // `count` bytes of `file` from `offset` as the next body bytes, sent with sendfile.
  virtual void streamFile(std::uint64_t id, std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                          std::uint64_t count) = 0;
  virtual void streamEnd(std::uint64_t id) = 0;
  // Stops (false) or restarts (true) reading the WebSocket's inbound bytes.
  virtual void setWebSocketReading(std::uint64_t id, bool reading) = 0;
  // Takes the WebSocket out of the server's write deadline.
  virtual void exemptFromWriteIdle(std::uint64_t id) = 0;
  virtual IoReactor* reactor() = 0;
};

}  // namespace detail
}  // namespace varnel::http
