/*
 * Carries TLS over a socket by moving bytes between it and two OpenSSL memory buffers. Incoming
 * bytes go through `feed` into OpenSSL and through `decrypt` into `plain`, from which `readInto`
 * serves its caller; outgoing bytes are encrypted by `write` and leave through `flush`.
 * `handshake` has to succeed before reading or writing, since it creates the connection object the
 * others use. `mu` guards that object, and the paths that reach the network give it up around the
 * raw calls.
 */
#include "http/io/tls_layer.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>

namespace varnel::http {

namespace {

using TlsSteady = std::chrono::steady_clock;

// The most plaintext one TLS record can carry, so a buffer of this size takes a whole record in
// one SSL_read.
constexpr std::size_t kTlsReadSize = 16384;
constexpr std::size_t kTlsWriteSlice = 65536;
// How long the reading thread may take to hand out a record of its own making.
constexpr double kTlsOwnRecordSeconds = 10;

// Negative once the deadline has passed; callers clamp it to 0 or test for it.
double secondsUntil(TlsSteady::time_point deadline) {
  return std::chrono::duration<double>(deadline - TlsSteady::now()).count();
}

TlsSteady::time_point deadlineIn(double seconds) {
  return TlsSteady::now() + std::chrono::duration_cast<TlsSteady::duration>(std::chrono::duration<double>(seconds));
}

// The oldest error OpenSSL queued on this thread, as text; the queue is emptied.
std::string openSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "연결이 끊겼어요";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Takes bare literals only: "::1" counts as an address, "[::1]" does not. The 16 bytes fit the
// larger, IPv6 form.
bool isAddressLiteral(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

TlsLayer::~TlsLayer() {
  if (ssl) SSL_free(ssl);
}

base::Result<void, std::string> TlsLayer::handshake(const std::string& serverName, const std::string& caFile,
                                                    double seconds) {
  const auto deadline = deadlineIn(seconds);
  const std::string where = " (" + serverName + ")";
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return "TLS를 준비하지 못했어요" + where + ": " + openSslError();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The system's store (/etc/ssl/certs; SSL_CERT_FILE and SSL_CERT_DIR when set).
  SSL_CTX_set_default_verify_paths(context);
  // The given file adds to the system's store rather than replacing it; an empty path leaves the
  // system's store alone.
  if (!caFile.empty() && SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(context);
    return "CA 인증서 파일을 읽지 못했어요 (" + caFile + "): " + openSslError();
  }
  {
    std::lock_guard guard(mu);
    ssl = SSL_new(context);
  }
  SSL_CTX_free(context);  // the connection holds its own reference
  if (!ssl) return "TLS를 준비하지 못했어요" + where + ": " + openSslError();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return "TLS를 준비하지 못했어요" + where + ": " + openSslError();
  }
  // Ownership of both buffers passes to `ssl` here, so later error returns free nothing: the
  // destructor's SSL_free releases all three.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and sent in no server name
  // extension, which carries DNS names only. A DNS name is both sent and checked.
  if (isAddressLiteral(serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) != 1) {
      return "TLS를 준비하지 못했어요" + where + ": " + openSslError();
    }
  } else if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1 || SSL_set1_host(ssl, serverName.c_str()) != 1) {
    return "TLS를 준비하지 못했어요" + where + ": " + openSslError();
  }

  // Nothing else uses the socket yet: the lock is taken only to keep the fields' rule.
  std::unique_lock lock(mu);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a stale entry would make a mere
    // wait for input look like a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    const int reason = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    std::string failure = reason == SSL_ERROR_SSL ? openSslError() : std::string();
    const double left = secondsUntil(deadline);
    // Flushing comes before the result is judged: a finished handshake may still have its last
    // message buffered, and a failed one an alert for the peer.
    if (auto sent = flush(lock, std::max(left, 0.0)); sent.isError()) {
      return "TLS 인사를 보내지 못했어요" + where + ": " + sent.error().description();
    }
    if (rc == 1) return {};
    if (reason != SSL_ERROR_WANT_READ) {
      const long verified = SSL_get_verify_result(ssl);
      // The verification result names the certificate's problem, where the queued error would only
      // say that the handshake failed.
      if (verified != X509_V_OK) {
        return "인증서를 믿을 수 없어요" + where + ": " + X509_verify_cert_error_string(verified);
      }
      if (failure.empty()) failure = openSslError();
      return "TLS 연결을 맺지 못했어요" + where + ": " + failure;
    }
    // `feed` locks `mu` itself and the mutex is not recursive, so holding it here would deadlock.
    lock.unlock();
    const bool readable = left > 0 && socket.rawWaitReadable(left);
    const bool fed = readable && feed();
    lock.lock();
    if (!readable) return "TLS 인사의 답이 " + std::to_string(static_cast<long>(seconds)) + "초 안에 오지 않았어요" + where;
    if (!fed) return "TLS 인사 도중 연결이 끊겼어요" + where;
  }
}

bool TlsLayer::feed() {
  auto got = socket.rawReadInto(raw, kTlsReadSize);
  if (got.isError() || !got.value()) return false;
  std::lock_guard guard(mu);
  // A memory buffer grows as needed, so a short count means failure, not a full buffer.
  return BIO_write(SSL_get_rbio(ssl), raw.data(), static_cast<int>(raw.size())) == static_cast<int>(raw.size());
}

TlsLayer::Pump TlsLayer::decrypt() {
  char buffer[kTlsReadSize];
  ERR_clear_error();
  const int n = SSL_read(ssl, buffer, sizeof buffer);
  if (n > 0) {
    plain.append(buffer, static_cast<std::size_t>(n));
    return Pump::Data;
  }
  const int reason = SSL_get_error(ssl, n);
  ERR_clear_error();
  if (reason == SSL_ERROR_WANT_READ) return Pump::Starved;
  if (reason == SSL_ERROR_ZERO_RETURN) return Pump::End;
  return Pump::Failed;
}

// Success may mean that another thread has taken over the sending, not that the bytes have left.
// `seconds` is passed unchanged to each raw write, so it is no total for the loop.
SocketResult<void> TlsLayer::flush(std::unique_lock<std::mutex>& lock, std::optional<double> seconds) {
  if (flushing) return {};  // that thread takes what was added too
  BIO* out = SSL_get_wbio(ssl);
  if (BIO_ctrl_pending(out) == 0) return {};
  flushing = true;
  SocketResult<void> result;
  std::string chunk;
  // Checked again after each write, because the other thread may add records while the lock is
  // released.
  while (BIO_ctrl_pending(out) > 0) {
    chunk.resize(BIO_ctrl_pending(out));
    // BIO_read can return a negative value, which would turn into a huge size without the clamp.
    chunk.resize(static_cast<std::size_t>(std::max(0, BIO_read(out, chunk.data(), static_cast<int>(chunk.size())))));
    lock.unlock();
    result = socket.rawWrite(chunk, seconds);
    lock.lock();
    if (result.isError()) break;
  }
  flushing = false;
  // Runs after a failed write too; otherwise a writer waiting for `flushing` to clear would sleep
  // on.
  flushed.notify_all();
  return result;
}

SocketResult<void> TlsLayer::write(std::string_view bytes, std::optional<double> seconds) {
  if (bytes.empty()) {
    if (socket.isClosed()) return SocketError{"send", EBADF};
    return {};
  }
  // A plain time (never read without `seconds`): GCC took an optional one for unset.
  const TlsSteady::time_point deadline = seconds ? deadlineIn(*seconds) : TlsSteady::time_point::max();
  std::unique_lock lock(mu);
  while (!bytes.empty()) {
    // A reader's flush under way: these records must follow its own.
    flushed.wait(lock, [&] { return !flushing; });
    // 150000 bytes go out as slices of 65536, 65536 and 18928, each flushed before the next is
    // encrypted, which bounds the ciphertext held.
    const std::string_view slice = bytes.substr(0, kTlsWriteSlice);
    ERR_clear_error();
    if (SSL_write(ssl, slice.data(), static_cast<int>(slice.size())) != static_cast<int>(slice.size())) {
      ERR_clear_error();
      return SocketError{"send", socket.isClosed() ? EBADF : EPROTO};
    }
    bytes.remove_prefix(slice.size());
    std::optional<double> left;
    // The deadline covers the whole call, so later slices get only the time that remains.
    if (seconds) left = std::max(secondsUntil(deadline), 0.0);
    if (auto sent = flush(lock, left); sent.isError()) return sent;
  }
  return {};
}

SocketResult<void> TlsLayer::write(std::string_view head, std::string_view body, std::optional<double> seconds) {
  if (head.empty()) return write(body, seconds);
  // A plain time (never read without `seconds`): GCC took an optional one for unset.
  const TlsSteady::time_point deadline = seconds ? deadlineIn(*seconds) : TlsSteady::time_point::max();
  std::string first(head);
  // A 10-byte head with a 100000-byte body takes 65526 body bytes along, filling one slice, and
  // leaves 34474 for the second write. A head of a slice or more takes none; the inner min keeps
  // the subtraction from wrapping.
  const std::size_t taken = std::min(body.size(), kTlsWriteSlice - std::min(head.size(), kTlsWriteSlice));
  first.append(body.substr(0, taken));
  if (auto written = write(first, seconds); written.isError() || taken == body.size()) return written;
  std::optional<double> left;
  if (seconds) left = std::max(secondsUntil(deadline), 0.0);
  return write(body.substr(taken), left);
}

SocketResult<bool> TlsLayer::readInto(std::string& buffer, std::size_t maxBytes) {
  std::unique_lock lock(mu);
  for (;;) {
    if (!plain.empty()) {
      // What exceeds `maxBytes` stays for the next call: of 16384 decrypted bytes, a read of 1000
      // leaves 15384. `buffer` is overwritten, not appended to.
      const std::size_t n = std::min(plain.size(), maxBytes);
      buffer.assign(plain, 0, n);
      plain.erase(0, n);
      return true;
    }
    if (ended) return false;
    const Pump pumped = decrypt();
    // Reading may have made records of its own (a key update's answer).
    if (auto sent = flush(lock, kTlsOwnRecordSeconds); sent.isError()) {
      ended = true;
      return false;
    }
    if (pumped == Pump::Data) continue;
    if (pumped == Pump::End) {
      ended = true;
      return false;
    }
    if (pumped == Pump::Failed) {
      ended = true;
      // A failure after our own close counts as a plain end of the stream, not as a protocol
      // error.
      if (socket.isClosed()) return false;
      return SocketError{"recv", EPROTO};
    }
    lock.unlock();
    const bool fed = feed();
    lock.lock();
    if (!fed) {
      ended = true;
      return false;
    }
  }
}

// Polling the socket alone would not do: data may already sit inside OpenSSL, and arriving bytes
// may be only part of a record. So it decrypts first and waits for the network only when starved.
bool TlsLayer::waitReadable(double seconds) {
  const auto deadline = deadlineIn(seconds);
  std::unique_lock lock(mu);
  for (;;) {
    // An ended stream counts as readable so that the caller reads and learns of the end; a socket
    // closed on our side does not.
    if (!plain.empty() || ended) return !socket.isClosed();
    const Pump pumped = decrypt();
    if (auto sent = flush(lock, kTlsOwnRecordSeconds); sent.isError()) ended = true;
    if (pumped == Pump::End || pumped == Pump::Failed) ended = true;  // the next read reports it
    if (pumped != Pump::Starved) continue;
    // Tested after decrypting, so a wait of 0 seconds still finds data that has already arrived in
    // the buffer.
    const double left = secondsUntil(deadline);
    if (left <= 0) return false;
    lock.unlock();
    if (!socket.rawWaitReadable(left)) return false;
    const bool fed = feed();
    lock.lock();
    if (!fed) ended = true;
  }
}

}  // namespace varnel::http
