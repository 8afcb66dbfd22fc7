/*
 * Gives the history records their JSON form. One table for each record pairs the JSON keys with
 * the members, and both the decoder and the encoder of that record run from it, so a change to a
 * table alters reading and writing together. Members listed with need must be in the input; those
 * listed with maybe may be missing and are left out of the output when unset.
 */
#include "node/wire/session/wire_history.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::WireJSON;
using Role = WireHistoryHit::Role;
using Hit = WireHistoryHit;
using Hits = WireHistoryHits;
using Window = WireHistoryWindow;

std::span<const base::EnumName<Role>> enumNames(Role) {
  // Static, because the returned span only points at the array and must outlive the call.
  static constexpr base::EnumName<Role> kNames[] = {
      {Role::User, "user"}, {Role::Assistant, "assistant"}, {Role::Memo, "memo"}};
  return kNames;
}

// The members not named here keep their defaults, so title and folder are "", there are no
// segments and both offsets are 0.
WireHistoryWindow WireHistoryWindow::notFound(std::string request, base::Uuid conversation) {
  return {.request = std::move(request),
          .conversation = conversation,
          .error = WireText(WireText::Code::HistoryNotFound)};
}

namespace {

// The fallback covers unknown text only: "system" reads as Assistant, while a role that is the
// number 1 still fails.
const auto kHitFields = base::recordFields<Hit>(
    need("conversation", &Hit::conversation), maybe("session", &Hit::session),
    maybe("segment", &Hit::segment), need("role", &Hit::role).unknownAs(Role::Assistant),
    need("snippet", &Hit::snippet), need("match", &Hit::match), maybe("at", &Hit::at),
    maybe("offset", &Hit::offset), maybe("piece", &Hit::piece), need("title", &Hit::title),
    need("folder", &Hit::folder), need("lastActivity", &Hit::lastActivity));

// The flags have defaults in the struct, yet a batch without "done" or "truncated" is refused.
const auto kHitsFields =
    base::recordFields<Hits>(need("request", &Hits::request), need("hits", &Hits::hits),
                             need("done", &Hits::done), need("truncated", &Hits::truncated));

const auto kWindowFields = base::recordFields<Window>(
    need("request", &Window::request), need("conversation", &Window::conversation),
    maybe("session", &Window::session), need("title", &Window::title),
    need("folder", &Window::folder), need("segments", &Window::segments),
    maybe("target", &Window::target), need("start", &Window::start), need("end", &Window::end),
    need("before", &Window::before), need("after", &Window::after),
    need("running", &Window::running), maybe("error", &Window::error));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, Hit& out) {
  kHitFields.decode(v, o, out);
}
WireJSON wireEncode(const Hit& r, const CodingOptions& o) { return kHitFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, Hits& out) {
  kHitsFields.decode(v, o, out);
}
WireJSON wireEncode(const Hits& r, const CodingOptions& o) { return kHitsFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, Window& out) {
  kWindowFields.decode(v, o, out);
}
WireJSON wireEncode(const Window& r, const CodingOptions& o) { return kWindowFields.encode(r, o); }

}  // namespace varnel::wire
