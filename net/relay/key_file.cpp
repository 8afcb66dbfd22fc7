/*
 * Loads or creates the relay's private key file and pairs the key with the node certificate.
 * loadOrCreateKey generates a key only when loadKey reports FileMissing, and hard-links the
 * finished file into place, so that of several creators one wins and the rest read its key.
 * loadIdentity verifies the certificate, loads the key and compares the public halves.
 */
#include "net/relay/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files/atomic_file.h"
#include "base/files/unique_fd.h"
#include "base/text/hex.h"
#include "platform/secure_random.h"

namespace varnel::net {
namespace {

// The result points into the argument's buffer, so the text must outlive it. Without the trimming
// the file's closing newline would reach the decoder.
std::string_view trimKeyText(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Creates the missing folders of `folder`, each owner-only.
RelayResult<void> createPrivateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return {};
  // Parents come first: for a/b/c with only a present, b is made before c. A relative path ends at
  // the empty parent, which returns above.
  TRY(createPrivateFolders(folder.parent_path()));
  // EEXIST passes because another process may make the folder between the check and mkdir. Folders
  // that were already there keep their mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return RelayError::other(base::Error::fromErrno("mkdir", errno).text());
  }
  return {};
}

// Writes `bytes` to `target` only when no file of that name exists, and never lets a
// reader see it half written: a private temporary file is written and flushed, then
// linked to the target name (link fails with EEXIST instead of replacing). Returns false
// when the target exists.
RelayResult<bool> linkNewFile(const std::filesystem::path& target, std::string_view bytes) {
  // Same folder as the target, since a hard link cannot cross file systems. relay.key gives
  // ".relay.key.<16 hex digits>.tmp"; the random part keeps racing creators apart.
  const std::filesystem::path temporary =
      target.parent_path() /
      ("." + target.filename().string() + "." +
       base::text::hexEncoded(platform::secureRandomBytes(8)) + ".tmp");
  auto written = base::createNewFile(temporary, bytes, base::FileAccess::Private);
  if (written.isError()) return RelayError::other(written.error().text());
  if (!written.value()) return RelayError::other("open: 임시 파일이 이미 있어요");
  const int linked = ::link(temporary.c_str(), target.c_str());
  // Saved at once, because the unlink may overwrite errno. Removing the temporary name does not
  // touch the data, which the target name still holds after a successful link.
  const int linkErrno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (linkErrno == EEXIST) return false;
    return RelayError::other(base::Error::fromErrno("link", linkErrno).text());
  }
  // The new name must survive a power cut too.
  base::UniqueFd folder(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The key is already in place here, so a folder that cannot be opened does not fail the call.
  if (folder.isValid()) ::fsync(folder.get());
  return true;
}

}  // namespace

RelayResult<X25519PrivateKey> loadKey(const std::filesystem::path& path) {
  auto text = base::readWholeFile(path);
  if (text.isError()) {
    const base::Error& error = text.error();
    // Only ENOENT becomes FileMissing. A permission error stays Other, which keeps loadOrCreateKey
    // from making a new key over one it cannot read.
    return RelayError::withText(
        error.code() == ENOENT ? RelayErrorKind::FileMissing : RelayErrorKind::Other,
        error.text());
  }
  const std::optional<std::string> bytes = decodeBase64Url(trimKeyText(text.value()));
  // Text that does not decode and text of the wrong length, such as 31 bytes, end in the same
  // error.
  const std::optional<Key32> key = bytes ? key32FromBytes(*bytes) : std::nullopt;
  if (!key) return RelayError::other("중계 키 파일이 이상해요: " + path.string());
  return X25519PrivateKey::fromBytes(*key);
}

RelayResult<X25519PrivateKey> loadOrCreateKey(const std::filesystem::path& path) {
  auto loaded = loadKey(path);
  if (loaded.isOk() || !loaded.error().is(RelayErrorKind::FileMissing)) return loaded;
  const X25519PrivateKey key = X25519PrivateKey::generate();
  TRY(createPrivateFolders(path.parent_path()));
  const bool created = TRY(linkNewFile(path, keyFileText(key)));
  // Our own key is dropped; returning it would leave this process with a key that is not on disk.
  if (!created) return loadKey(path);
  return key;
}

std::string publicKeyText(const X25519PrivateKey& key) {
  return encodeBase64Url(bytesOf(key.publicKey()));
}

std::string keyFileText(const X25519PrivateKey& key) {
  return encodeBase64Url(bytesOf(key.bytes())) + "\n";
}

RelayResult<NodeIdentity> loadIdentity(const std::filesystem::path& certPath,
                                       const std::filesystem::path& keyPath,
                                       const Key32& serviceKey) {
  auto text = base::readWholeFile(certPath);
  if (text.isError()) {
    return RelayError::withText(
        text.error().code() == ENOENT ? RelayErrorKind::FileMissing : RelayErrorKind::Other,
        "노드 인증서를 읽지 못했어요: " + text.error().text());
  }
  auto cert = verifyNode(text.value(), serviceKey);
  if (cert.isError()) return RelayError::prefixed("노드 인증서를 쓸 수 없어요: ", cert.error());
  auto key = loadKey(keyPath);
  if (key.isError()) return RelayError::prefixed("중계 키를 읽지 못했어요: ", key.error());
  // A certificate issued for another key still passes verifyNode, so only this comparison finds
  // the mix-up.
  if (cert.value().publicKey != key.value().publicKey()) {
    return RelayError::other(
        "노드 인증서의 키가 이 PC의 중계 키와 달라요. 홈페이지에서 쓰기를 다시 켜 주세요");
  }
  return NodeIdentity{.cert = cert.releaseValue(), .key = key.releaseValue()};
}

}  // namespace varnel::net
