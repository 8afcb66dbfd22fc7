#pragma once
// TlsLayer: the client end of TLS for a Socket (Socket::startTls), on OpenSSL memory buffers.
// OpenSSL never touches the descriptor: the socket's own blocking reads and writes carry the
// records, so Socket::close still wakes a reader blocked in the network, and the one lock
// here is held only while OpenSSL works on memory, never across the network.
//
// One thread reads while another writes: reading may make records of its own (a key update
// answer, an alert), so every record leaves through one flusher at a time, in the order
// OpenSSL made them; a writer that finds a flush under way waits for it to finish.
//
// Memory: at most one read of ciphertext (16 KiB) and one record of plaintext are held on
// the reading side, and one slice (64 KiB) of ciphertext on the writing side.
//
// Thread safety: one reading thread and one writing thread at a time (the Socket's users
// already keep to one of each).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/io/raw_stream.h"
#include "http/io/socket_error.h"

struct ssl_st;

namespace varnel::http {

struct TlsLayer {
  explicit TlsLayer(RawStream& socket) : socket(socket) {}
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  base::Result<void, std::string> handshake(const std::string& serverName, const std::string& caFile,
                                            double seconds);
  SocketResult<void> write(std::string_view bytes, std::optional<double> seconds);
  // `head` then `body`, the head in one record with the body's first bytes, as one buffer
  // of the two would go (a frame's header alone in a record would cost a record and a send).
  SocketResult<void> write(std::string_view head, std::string_view body, std::optional<double> seconds);
  SocketResult<bool> readInto(std::string& buffer, std::size_t maxBytes);
  bool waitReadable(double seconds);

 private:
  enum class Pump { Data, End, Failed, Starved };
  // Decrypts what the buffered ciphertext holds into `plain`; under `mu`.
  Pump decrypt();
  // Hands the ciphertext OpenSSL made to the network, unless another thread is doing so.
  SocketResult<void> flush(std::unique_lock<std::mutex>& lock, std::optional<double> seconds);
  // Reads ciphertext from the network into OpenSSL; false at its end or on failure.
  bool feed();

  RawStream& socket;
  std::mutex mu;
  std::condition_variable flushed;
  ssl_st* ssl = nullptr;       // guarded by mu
  bool flushing = false;       // guarded by mu: a thread is writing records out
  std::string plain;           // guarded by mu: decrypted, not yet read
  bool ended = false;          // guarded by mu: the peer closed (or the stream broke)
  std::string raw;             // the reading thread's buffer for ciphertext
};

}  // namespace varnel::http
