/*
 * Rewrites a request's header map so that the x-varnel- names left in it are the ones set here.
 * Both mark functions erase what the caller sent under that prefix before writing their own
 * values. Ids and peer names then lose their control characters, guest names and e-mails are
 * percent-encoded, and the secret is written as given.
 */
#include "net/relay/identity_marks.h"

#include <cctype>

namespace varnel::net {

namespace {

constexpr std::string_view kVarnelPrefix = "x-varnel-";

std::string marksLowerText(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: tolower is undefined for the negative values that UTF-8
  // bytes have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void stripVarnelHeaders(HeaderMap& headers) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (marksLowerText(it->first).starts_with(kVarnelPrefix)) {
      // erase returns the next element; `it` itself is invalid after it, so only the other branch
      // increments.
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
}

void markFromMesh(HeaderMap& headers, const std::string& secret, const std::string& peerID,
                  const std::string& peerName) {
  // Has to come first, since after the assignments it would erase the new marks too. It also drops
  // any guest marks.
  stripVarnelHeaders(headers);
  headers["x-varnel-mesh"] = secret;
  headers["x-varnel-peer-id"] = headerSafe(peerID);
  headers["x-varnel-peer-name"] = headerSafe(peerName);
}

void markGuest(HeaderMap& headers, const std::string& secret, const GuestIdentity& guest) {
  stripVarnelHeaders(headers);
  headers["x-varnel-guest"] = secret;
  headers["x-varnel-guest-account"] = headerSafe(marksLowerText(guest.account));
  headers["x-varnel-guest-name"] = escapePathSegment(guest.name);
  headers["x-varnel-guest-email"] = escapePathSegment(guest.email);
}

std::string headerSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Drops CR and LF among others, so "a\r\nb" becomes "ab" and cannot begin a new header line.
    // Bytes from 0x80 up stay, which keeps UTF-8 names whole.
    if (byte < 0x20 || byte == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

std::string escapePathSegment(std::string_view text) {
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The range check matters because isalnum follows the locale and may accept bytes above 0x7f.
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out.push_back(c);
    } else if (kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Each byte is escaped on its own: a space becomes %20, "%" becomes %25, and 손 (EC 86 90)
      // becomes %EC%86%90.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace varnel::net
