// ServerCoreImpl: the reactor side of one HTTPServer, made of its connections, the
// requests their handlers hold and the connections upgraded to WebSockets. The calls of
// the handles it gives out (HTTPConnection, ResponseStream, ServerWebSocket) arrive here
// from any thread and run as jobs on the reactor.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/server/connection_state.h"
#include "http/server/connections.h"
#include "http/server/http_server.h"
#include "http/server/parked_requests.h"
#include "http/server/response_stream.h"
#include "http/server/server_core.h"
#include "http/server/server_websocket.h"
#include "http/server/upgrades.h"

namespace varnel::http::detail {
namespace {

// Splits the work among three parts: `connections_` runs the jobs and has the reactor, `parked_`
// deals with requests and the handler, `upgrades_` with WebSockets. The handles' calls come in by
// id through ServerCore and mostly become jobs; Connections calls back through the private Stages
// methods with the connection itself.
class ServerCoreImpl final : public ServerCore, private Connections::Stages {
 public:
  // The parts are given the members `options_` and `handler_`, because the parameters have been
  // moved from by then. `connections_` receives `*this` while `parked_` and `upgrades_` are not
  // yet built, so its constructor must not call a stage.
  ServerCoreImpl(HTTPServer::Options options, HTTPServer::Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        connections_(options_, *this, *this),
        parked_(options_, handler_, connections_, *this),
        upgrades_(options_, connections_) {}

  SocketResult<std::uint16_t> start() override { return connections_.start(); }
  void stopAccepting() override { connections_.stopAccepting(); }
  void shutdown() override { connections_.shutdown(); }
  void checkDeadlines() override { connections_.checkDeadlines(); }
  std::size_t openConnections() override { return connections_.openConnections(); }
  IoReactor* reactor() override { return connections_.reactor(); }

  // The closure owns the bytes, as the caller may have returned before it runs; `mutable` lets
  // them be moved on instead of copied.
  void answer(std::uint64_t id, std::string bytes) override {
    connections_.post([id, bytes = std::move(bytes)](Connections& connections) mutable {
      connections.writeAnswer(id, std::move(bytes));
    });
  }

  void answerNow(std::uint64_t id, std::string bytes) override {
    IoReactor* reactor = connections_.reactor();
    // Without a reactor, or on another thread, this is a posted answer. On the reactor thread the
    // write does not queue behind jobs already posted.
    if (!reactor || !reactor->isReactorThread()) return answer(id, std::move(bytes));
    // Also from inside the handler's own call (dispatch): the connection stays in the table
    // (a close only buries it) and nothing up the stack reads its state after the handler.
    connections_.writeAnswer(id, std::move(bytes));
  }

  // Head, length and first segment travel in one job, so no other job can fall between the head
  // and the first body bytes. The job holds a share of the stream until it hands it on.
  void streamStart(std::uint64_t id, std::string head, std::uint64_t bodyLength,
                   std::shared_ptr<ResponseStream> stream, FileSegment first) override {
    connections_.post([id, head = std::move(head), bodyLength, stream = std::move(stream),
                       first = std::move(first)](Connections& connections) mutable {
      connections.streamStart(id, std::move(head), bodyLength, std::move(stream), std::move(first));
    });
  }

  // A piece carries no offset: its place in the body follows from the order of the jobs, so a
  // writer must post its pieces in sequence.
  void streamWrite(std::uint64_t id, std::string piece) override {
    connections_.post([id, piece = std::move(piece)](Connections& connections) mutable {
      connections.streamWrite(id, std::move(piece));
    });
  }

  // The job shares the descriptor, so the file stays open even if the caller drops its own share
  // before the job runs.
  void streamFile(std::uint64_t id, std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                  std::uint64_t count) override {
    connections_.post([id, file = std::move(file), offset, count](Connections& connections) mutable {
      connections.streamFile(id, std::move(file), offset, count);
    });
  }

  // Posted like the pieces, so it takes its turn behind those queued before it.
  void streamEnd(std::uint64_t id) override {
    connections_.post([id](Connections& connections) { connections.streamEnd(id); });
  }

  // The caller needs a result back, so this is not a fire-and-forget job like its neighbours.
  std::optional<Taken> take(std::uint64_t id) override { return parked_.take(id); }

  void upgrade(std::uint64_t id, std::string answer, std::shared_ptr<ServerWebSocket> socket) override {
    onUpgrades([id, answer = std::move(answer), socket = std::move(socket)](WebSocketUpgrades& upgrades) mutable {
      upgrades.upgrade(id, std::move(answer), std::move(socket));
    });
  }

  void flushWebSocket(std::uint64_t id) override {
    onUpgrades([id](WebSocketUpgrades& upgrades) { upgrades.flush(id); });
  }

  void closeWebSocket(std::uint64_t id, std::uint16_t code, std::string reason) override {
    onUpgrades([id, code, reason = std::move(reason)](WebSocketUpgrades& upgrades) mutable {
      upgrades.close(id, code, std::move(reason));
    });
  }

  void admitWebSocket(std::uint64_t id) override {
    onUpgrades([id](WebSocketUpgrades& upgrades) { upgrades.admit(id); });
  }

  void setWebSocketReading(std::uint64_t id, bool reading) override {
    onUpgrades([id, reading](WebSocketUpgrades& upgrades) { upgrades.setReading(id, reading); });
  }

  void exemptFromWriteIdle(std::uint64_t id) override {
    onUpgrades([id](WebSocketUpgrades& upgrades) { upgrades.exemptFromWriteIdle(id); });
  }

  void closeWebSocketAfter(std::uint64_t id, double grace) override {
    onUpgrades([id, grace](WebSocketUpgrades& upgrades) { upgrades.closeAfter(id, grace); });
  }

 private:
  // Runs `job(upgrades_)` on the reactor thread while the server lives.
  template <class F>
  void onUpgrades(F job) {
    // Posting through `connections_` puts WebSocket work in the same queue as answers and streams.
    // `this` is captured bare and keeps nothing alive: a job must not run after the core is
    // destroyed.
    connections_.post([this, job = std::move(job)](Connections&) mutable { job(upgrades_); });
  }

  // Connections calls the stages with the connection in hand, so they act at once, with no id and
  // no job.
  void dispatch(Conn& c) override { parked_.dispatch(c); }
  void hungUp(Conn& c) override { parked_.hungUp(c); }
  void receivedFrames(Conn& c, std::string_view bytes) override { upgrades_.received(c, bytes); }
  bool settleMarks(Conn& c) override { return upgrades_.settleMarks(c); }
  void releaseHeld(Conn& c) override { upgrades_.releaseHeld(c); }
  void closeWith(Conn& c, std::uint16_t code, std::string_view reason) override {
    upgrades_.closeWith(c, code, reason);
  }

  // The order matters: members are built top down and destroyed bottom up. `parked_` and
  // `upgrades_` are given `connections_`, so they must come after it and are gone before it.
  const HTTPServer::Options options_;
  const HTTPServer::Handler handler_;
  Connections connections_;
  ParkedRequests parked_;
  WebSocketUpgrades upgrades_;
};

}  // namespace

std::shared_ptr<ServerCore> makeServerCore(HTTPServer::Options options, HTTPServer::Handler handler) {
  return std::make_shared<ServerCoreImpl>(std::move(options), std::move(handler));
}

}  // namespace varnel::http::detail
