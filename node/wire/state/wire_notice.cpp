#include "node/wire/state/wire_notice.h"

#include "base/json/record_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;
using NoticeKind = WireNotice::Kind;

const auto kNoticeFields = base::recordFields<WireNotice>(
    need("id", &WireNotice::id), need("session", &WireNotice::session),
    maybe("external", &WireNotice::external),
    need("kind", &WireNotice::kind).unknownAs(NoticeKind::Finished), need("title", &WireNotice::title),
    need("body", &WireNotice::body), need("at", &WireNotice::at),
    maybe("bodyText", &WireNotice::bodyText));

}  // namespace

std::span<const base::EnumName<WireNotice::Kind>> enumNames(WireNotice::Kind) {
  static constexpr base::EnumName<NoticeKind> kNames[] = {
      {NoticeKind::Finished, "finished"},
      {NoticeKind::Permission, "permission"},
      {NoticeKind::Exited, "exited"},
      {NoticeKind::Shared, "shared"},
  };
  return kNames;
}

std::string WireNotice::idFor(const base::Uuid& node, const base::Uuid& session,
                              std::int64_t sequence) {
  return node.lowerText() + "/" + session.lowerText() + "/" + std::to_string(sequence);
}

WireNotice::Kind WireNotice::kindOf(SessionWatch::Event::Kind event) {
  switch (event) {
    case SessionWatch::Event::Kind::Finished: return NoticeKind::Finished;
    case SessionWatch::Event::Kind::NeedsPermission: return NoticeKind::Permission;
    case SessionWatch::Event::Kind::Exited: return NoticeKind::Exited;
  }
  return NoticeKind::Finished;
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireNotice& out) {
  kNoticeFields.decode(value, options, out);
}

base::WireJSON wireEncode(const WireNotice& value, const base::CodingOptions& options) {
  return kNoticeFields.encode(value, options);
}

}  // namespace varnel::wire
