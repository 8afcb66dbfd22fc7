/*
 * Normalizes text through ICU. toNfc and toNfd share one routine that returns ASCII as it is,
 * repairs ill-formed UTF-8, and has ICU rewrite only what is not yet in the wanted form. isNfc
 * does not repair: ill-formed input is simply not NFC. canonicallyEquivalent builds on toNfd.
 */
#include "base/text/normalization.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <cstdio>
#include <cstdlib>

#include "base/text/utf8.h"

namespace varnel::base::text {
namespace {

enum class Form { Nfc, Nfd };

const icu::Normalizer2& normalizer(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these instances for the life of the process.
  const icu::Normalizer2* instance = form == Form::Nfc ? icu::Normalizer2::getNFCInstance(status)
                                                       : icu::Normalizer2::getNFDInstance(status);
  // The callers return plain strings and booleans and have no way to report a missing normalizer,
  // so the process stops.
  if (U_FAILURE(status) || instance == nullptr) {
    std::fprintf(stderr, "ICU normalizer unavailable: %s\n", u_errorName(status));
    std::abort();
  }
  return *instance;
}

std::string normalize(std::string_view text, Form form) {
  // ASCII is its own NFC and NFD.
  if (isAscii(text)) return std::string(text);
  // The piece below views this string, so it must outlive both ICU calls.
  const std::string repaired = decodeUtf8Lossy(text);
  const icu::Normalizer2& n = normalizer(form);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(repaired.data(), static_cast<std::int32_t>(repaired.size()));
  if (n.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return repaired;
  // ICU functions do nothing when handed a failed status, so an error from the check must not
  // reach the rewrite.
  status = U_ZERO_ERROR;
  std::string out;
  // Decomposing can lengthen the text: "é" grows from two bytes to three. This is only a first
  // guess, and the string still grows on demand.
  out.reserve(repaired.size() + repaired.size() / 2);
  icu::StringByteSink<std::string> sink(&out);
  n.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Well-formed input below 2 GiB cannot fail; keep the text rather than lose it.
    return repaired;
  }
  return out;
}

}  // namespace

std::string toNfc(std::string_view text) { return normalize(text, Form::Nfc); }
std::string toNfd(std::string_view text) { return normalize(text, Form::Nfd); }

bool isNfc(std::string_view text) {
  if (isAscii(text)) return true;
  if (!isValidUtf8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = normalizer(Form::Nfc).isNormalizedUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
  return U_SUCCESS(status) && normalized;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  // Identical bytes are repaired and decomposed identically, so the work can be skipped.
  if (a == b) return true;
  return toNfd(a) == toNfd(b);
}

}  // namespace varnel::base::text
