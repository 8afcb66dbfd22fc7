/*
 * Turns a PushEvent into the label and JSON that describe it outside the push code, and an account
 * service reply into the outcome the queue acts on. The three functions share no state and can be
 * called in any order. PushDecision uses the label in its log lines and fills in the id and
 * recipients that the body writes out when present.
 */
#include "node/kit/push/push_body.h"

#include "base/json/coding.h"
#include "base/text/case_mapping.h"

namespace varnel::kit {

using base::WireJSON;

std::string pushLogLabel(const PushEvent& event) {
  std::string label(base::rawValue(event.kind));
  label += ", ";
  if (event.external) label += "다른 곳 세션 ";
  // The cut comes after the optional prefix, so an outside session reads "finished, 다른 곳 세션
  // B0000000".
  label += event.session.text().substr(0, 8);
  return label;
}

WireJSON pushBody(const PushEvent& event) {
  WireJSON body = WireJSON::object();
  body.set("node", WireJSON::string(base::text::asciiLowercased(event.node.text())));
  body.set("kind", WireJSON::string(std::string(base::rawValue(event.kind))));
  body.set("session", WireJSON::string(base::text::asciiLowercased(event.session.text())));
  if (event.external) body.set("external", WireJSON::boolean(true));
  body.set("title", WireJSON::string(event.title));
  if (event.folder && !event.folder->empty()) body.set("folder", WireJSON::string(*event.folder));
  body.set("pc", WireJSON::string(event.pc));
  if (event.id) body.set("id", WireJSON::string(*event.id));
  // Absent recipients leave the member out, while an empty list would be written as an empty
  // array.
  if (event.recipients) {
    WireJSON list = WireJSON::array();
    for (const PushRecipient& recipient : *event.recipients) {
      WireJSON one = WireJSON::object();
      // The owner is a recipient without account and role; one missing just one of them is also
      // written as self.
      if (!recipient.account || !recipient.role) {
        one.set("self", WireJSON::boolean(true));
      } else {
        one.set("account", WireJSON::string(*recipient.account));
        one.set("role", WireJSON::string(std::string(base::rawValue(*recipient.role))));
      }
      list.push(std::move(one));
    }
    body.set("recipients", std::move(list));
  }
  return body;
}

PushNotifier::Outcome pushOutcome(const AccountService::Outcome<AccountService::PushReply>& result) {
  if (result.isOk())
    return result.value().kind == AccountService::PushReply::Kind::NotConfigured ? PushNotifier::Outcome::NotConfigured
                                                                                : PushNotifier::Outcome::Sent;
  switch (result.error().kind) {
    case AccountFailure::Kind::SignIn:
    case AccountFailure::Kind::Suspended:
      return PushNotifier::Outcome::SignedOut;
    case AccountFailure::Kind::Unsupported:
      return PushNotifier::Outcome::Unsupported;
    default:
      return PushNotifier::Outcome::Failed;
  }
}

}  // namespace varnel::kit
