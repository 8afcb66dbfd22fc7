/*
 * Turns the account and sign-in files into checked records and back, writes and removes such
 * files, and decides when a failing join may rejoin. Both decoders give a complete, validated
 * record or nothing, so callers never see a half-filled one. Nothing here holds state: the caller
 * passes in the text, the path or the facts and acts on the result.
 */
#include "node/kit/net/net_account.h"

#include <unistd.h>

#include <cerrno>

#include "base/result.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

std::optional<AccountRecord> AccountRecord::decode(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const base::WireJSON& object = parsed.value();
  AccountRecord record;
  const base::WireJSON* email = object["email"];
  if (!email || !email->stringValue()) return std::nullopt;
  record.email = *email->stringValue();
  // An absent member and a JSON null both leave the field empty; a value of another type rejects
  // the whole record.
  if (const base::WireJSON* network = object["network"]; network && !network->isNull()) {
    if (!network->stringValue()) return std::nullopt;
    record.network = *network->stringValue();
  }
  if (const base::WireJSON* remote = object["remote"]; remote && !remote->isNull()) {
    if (!remote->boolValue()) return std::nullopt;
    record.remote = *remote->boolValue();
  }
  if (!wire::WireNet::Account::isEmail(record.email)) return std::nullopt;
  // An empty `remote` also differs from false, so only an explicit false does without a network.
  // {"email": ...} alone therefore gives no record.
  if (record.remote != false && !(record.network && wire::WireNet::Account::isNetworkName(*record.network)))
    return std::nullopt;
  return record;
}

std::string AccountRecord::encode() const {
  base::WireJSON object = base::WireJSON::object();
  object.set("email", base::WireJSON::string(email));
  if (network) object.set("network", base::WireJSON::string(*network));
  if (remote) object.set("remote", base::WireJSON::boolean(*remote));
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  // A failed write gives empty text, which decode() reads as no record.
  return text.isOk() ? text.releaseValue() : std::string();
}

std::optional<std::string> AccountFiles::write(const std::filesystem::path& file, std::string_view bytes) {
  auto written = platform::replaceStateFile(file, bytes, platform::FileSecrecy::OwnerOnly);
  if (written.isError()) return written.error().text();
  return std::nullopt;
}

std::optional<std::string> AccountFiles::remove(const std::filesystem::path& file) {
  // unlink, not std::filesystem::remove: a folder in the file's place is not the file gone.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return base::Error::fromErrno("unlink", errno).text();
}

std::optional<RememberedSignIn> SignInFile::decode(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  RememberedSignIn signIn;
  // Each JSON key is paired with the field it fills, so one loop applies the same test to all
  // five: a missing or non-text member ends the decoding.
  for (auto [key, member] : {std::pair{"service", &RememberedSignIn::service},
                             std::pair{"supabase", &RememberedSignIn::supabase},
                             std::pair{"key", &RememberedSignIn::key},
                             std::pair{"refresh", &RememberedSignIn::refresh},
                             std::pair{"email", &RememberedSignIn::email}}) {
    const base::WireJSON* value = parsed.value()[key];
    if (!value || !value->stringValue()) return std::nullopt;
    signIn.*member = *value->stringValue();
  }
  // The session covers four of the five members; the e-mail is checked separately.
  const wire::WireAccountSession session{
      .service = signIn.service, .supabase = signIn.supabase, .key = signIn.key, .refresh = signIn.refresh};
  if (!session.isWellFormed() || !wire::WireNet::Account::isEmail(signIn.email)) return std::nullopt;
  return signIn;
}

std::string SignInFile::encode(const RememberedSignIn& signIn) {
  base::WireJSON object = base::WireJSON::object();
  object.set("service", base::WireJSON::string(signIn.service));
  object.set("supabase", base::WireJSON::string(signIn.supabase));
  object.set("key", base::WireJSON::string(signIn.key));
  object.set("refresh", base::WireJSON::string(signIn.refresh));
  object.set("email", base::WireJSON::string(signIn.email));
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.releaseValue() : std::string();
}

bool RejoinRule::starts(const Facts& facts, base::Clock::SteadyTime now) {
  if (!facts.account || !facts.signIn) return false;
  // The first failed exit is let pass; from the second on, the error line decides.
  if (facts.failedJoins < kFailedJoins) return false;
  // A substring search, because the error line carries other text around the hint.
  if (!facts.lastError || facts.lastError->find(kLostMembershipHint) == std::string::npos) return false;
  // With no earlier rejoin there is nothing to wait for. Otherwise exactly 600 s is enough,
  // measured on the steady clock, which changes of the wall time do not move.
  return !facts.lastRejoin || now - *facts.lastRejoin >= kSpacing;
}

}  // namespace varnel::kit
