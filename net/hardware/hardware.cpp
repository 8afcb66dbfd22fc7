/*
 * Derives the hardware tag by hashing a normalised machine id with the user id, and reads the tag
 * back out of an application id. A failure at any step becomes an empty string that the next step
 * passes on, so callers test only for empty.
 */
#include "net/hardware/hardware.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "base/text/hex.h"

namespace varnel::net {

namespace {

// Returns the raw text of the first file that is not blank; a blank first file falls through to
// the second. hardwareIDFor() does the normalising.
std::string readMachineIDFile() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!normalizedMachineID(text).empty()) return text;
  }
  return {};
}

std::string hardwareDigest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string normalizedMachineID(std::string_view machineID) {
  // The cast matters: isspace and tolower are undefined for negative char values.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!machineID.empty() && isSpace(machineID.front())) machineID.remove_prefix(1);
  while (!machineID.empty() && isSpace(machineID.back())) machineID.remove_suffix(1);
  std::string out(machineID);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hardwareIDFor(std::string_view machineID, std::string_view userID) {
  std::string normalized = normalizedMachineID(machineID);
  if (normalized.empty()) return {};
  std::string input = "varnel-hardware/1";
  // Appended by push_back because a zero byte inside a literal would end the string there.
  input.push_back('\0');
  input += normalized;
  input.push_back('\0');
  input += userID;
  std::string digest = hardwareDigest(input);
  // Also catches the empty digest of a failed hash. Sixteen bytes make the 32 digits
  // isHardwareID() expects.
  if (digest.size() < 16) return {};
  return base::text::hexEncoded(std::string_view(digest).substr(0, 16));
}

std::string hardwareID() {
  return hardwareIDFor(readMachineIDFile(), std::to_string(::getuid()));
}

bool isHardwareID(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hardwareFromApp(std::string_view applicationID) {
  // substr clamps to the text's length, so an id shorter than the prefix compares unequal instead
  // of throwing.
  if (applicationID.substr(0, kHardwarePrefix.size()) != kHardwarePrefix) return {};
  std::string_view rest = applicationID.substr(kHardwarePrefix.size());
  return isHardwareID(rest) ? std::string(rest) : std::string();
}

}  // namespace varnel::net
