#pragma once
// Connections: the server's accepted connections on its reactor. The listener and the
// connection cap, reads taken in turns, the request's head and body under their deadlines
// and rate, writing answers (whole or streamed) and WebSocket output, lingering for the
// client's close, and each connection's one timer. What a connection is past its request
// (held by a handler, or a WebSocket) belongs to its Stages, the server's other parts.
//
// Thread safety: start, stopAccepting, shutdown, checkDeadlines and openConnections from the
// server's owner (never the reactor thread); everything else on the reactor thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/io/io_reactor.h"
#include "http/io/socket.h"
#include "http/server/connection_state.h"
#include "http/server/http_server.h"
#include "http/server/server_core.h"

namespace varnel::http::detail {

class Connections {
 public:
  // What becomes of a connection past its request.
  class Stages {
   public:
    // The request is complete: it goes to the handler.
    virtual void dispatch(Conn& c) = 0;
    // The peer of a request held by its handler hung up.
    virtual void hungUp(Conn& c) = 0;
    // Bytes arrived on a WebSocket.
    virtual void receivedFrames(Conn& c, std::string_view bytes) = 0;
    // Output written up to `c.writtenTotal`: counts finished WebSocket entries; false when
    // that closed the connection.
    virtual bool settleMarks(Conn& c) = 0;
    // The connection closes: what it held on probation is no longer counted.
    virtual void releaseHeld(Conn& c) = 0;
    // Ends a WebSocket with a close frame (any other connection simply closes).
    virtual void closeWith(Conn& c, std::uint16_t code, std::string_view reason) = 0;

   protected:
    ~Stages() = default;
  };

  // `owner` is the server core holding these connections: posted jobs and the connections'
  // burial run only while it lives.
  Connections(const HTTPServer::Options& options, ServerCore& owner, Stages& stages);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  SocketResult<std::uint16_t> start();
  void stopAccepting();
  void shutdown();
  void checkDeadlines();
  std::size_t openConnections();
  IoReactor* reactor() const { return reactor_.get(); }

  // Runs `job(*this)` on the reactor thread, if the owner still lives then.
  template <class F>
  bool post(F job) {
    if (!reactor_) return false;
    std::weak_ptr<ServerCore> weak = owner_.weak_from_this();
    return reactor_->post([this, weak, job = std::move(job)]() mutable {
      if (auto core = weak.lock()) job(*this);
    });
  }

  Conn* find(std::uint64_t id);
  // Reads what has arrived. `events` are the epoll events that woke us (0 when called
  // without one): with edge triggering a hang-up is reported once, so a read that stops
  // early (a parked request at its input cap) must still act on it.
  void readable(Conn& c, std::uint32_t events = 0);
  // An answer's bytes for a connection whose handler holds it; then it closes.
  void writeAnswer(std::uint64_t id, std::string bytes);
  void streamStart(std::uint64_t id, std::string head, std::uint64_t bodyLength,
                   std::shared_ptr<ResponseStream> stream, FileSegment first);
  void streamWrite(std::uint64_t id, std::string piece);
  void streamFile(std::uint64_t id, std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                  std::uint64_t count);
  void streamEnd(std::uint64_t id);
  // Queues `count` bytes of `file` as the next body bytes (no more than the body has left).
  void queueFileSegment(Conn& c, std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                        std::uint64_t count);
  void queue(Conn& c, std::string bytes, std::size_t count, bool closeAfter);
  void queueChunk(Conn& c, OutChunk chunk, std::size_t count, bool closeAfter, bool message = false);
  void flush(Conn& c);
  void closeConn(Conn& c);
  // Removes the connection from the table; its memory goes at the end of the turn, since
  // callers up the stack may still hold a reference.
  void bury(Conn& c);
  // Sets the connection's one timer to its earliest deadline.
  void rearm(Conn& c);

 private:
  void closeListener();
  void acceptAll();
  void onEvents(std::uint64_t id, std::uint32_t events);
  void continueReading(Conn& c, std::uint32_t events);
  void peerGone(Conn& c);
  void received(Conn& c, std::string_view bytes);
  void parseHead(Conn& c);
  static std::string lower(std::string text);
  double rateWindow() const;
  std::size_t neededPerWindow(const Conn& c) const;
  bool bodyComplete(const Conn& c) const;
  void bodyBytes(Conn& c, std::string_view bytes);
  void refuse(Conn& c, const HTTPServer::Response& response);
  void lingerRead(Conn& c);
  // One write of the output's front: what the call returned, errno set when negative.
  ssize_t sendBytes(Conn& c);
  ssize_t sendFileFront(Conn& c);
  TimePoint nextDeadline(const Conn& c) const;
  void onTimer(Conn& c);

  const HTTPServer::Options& options_;
  ServerCore& owner_;
  Stages& stages_;
  std::unique_ptr<IoReactor> reactor_;
  // Reactor thread only.
  int listenFd_ = -1;
  std::uint64_t listenToken_ = 0;
  std::uint64_t acceptRetry_ = 0;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> dead_;
  bool buryPosted_ = false;
};

}  // namespace varnel::http::detail
