// The client messages that list folders, pull files from another PC into a
// session's attachments, serve the client window (clipboard, screen permissions,
// keyboard input source, optional features), and carry one node's requests of
// another: remote sessions, runs and copies.

#include <string>

#include "base/json/record_coding.h"
#include "node/wire/message/client_message_table.h"
#include "node/wire/message/message_table.h"

namespace varnel::wire::client_message_detail {
namespace {

using base::maybe;
using base::need;
using M = ClientMessage;

// The attach place of "attach.fromMachine", flattened beside "type". A place that
// says nothing is held as no place, and only what says something is written:
// "subfolder" when present, "includeAll" only when true.
struct AttachPlaceMembers {
  using Record = M::AttachFromMachine;

  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  M::AttachFromMachine& out) const {
    const base::ObjectReader reader(object, options);
    const WireAttachPlace place{.subfolder = reader.maybe<std::string>(Key::subfolder),
                                .includeAll = reader.maybe<bool>(Key::includeAll)};
    out.place = place.nonEmpty();
  }

  void encodeInto(const M::AttachFromMachine& attach, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    if (!attach.place) return;
    if (attach.place->subfolder) {
      object.set(std::string(Key::subfolder), base::wireEncode(*attach.place->subfolder, options));
    }
    if (attach.place->includeAll == true) {
      object.set(std::string(Key::includeAll), base::wireEncode(true, options));
    }
  }
};

// Each row lists its members in the order they are read.
const auto& filesTable() {
  static const auto rows = messageTable<ClientMessage>(
      messageCase<M::ListFiles>("files.list", need(Key::request, &M::ListFiles::request),
                                need(Key::path, &M::ListFiles::path)),
      messageCase<M::AttachFromMachine>(
          "attach.fromMachine", need(Key::request, &M::AttachFromMachine::request),
          need(Key::session, &M::AttachFromMachine::session),
          need(Key::machine, &M::AttachFromMachine::machine),
          need(Key::paths, &M::AttachFromMachine::paths),
          maybe(Key::folders, &M::AttachFromMachine::folders).omitWhen({}), AttachPlaceMembers{}),
      messageCase<M::CancelAttach>("attach.cancel", need(Key::request, &M::CancelAttach::request)),
      messageCase<M::ConfirmAttach>("attach.confirm",
                                    need(Key::request, &M::ConfirmAttach::request)),
      messageCase<M::ScreenClipboard>("screen.clipboard",
                                      need(Key::request, &M::ScreenClipboard::request),
                                      maybe(Key::text, &M::ScreenClipboard::text),
                                      maybe(Key::after, &M::ScreenClipboard::after)),
      messageCase<M::ScreenPermission>("screen.permission",
                                       need(Key::permission, &M::ScreenPermission::permission))
          .decodedBy(rawValueOrUnknown(Key::permission, &M::ScreenPermission::permission)),
      messageCase<M::SwitchInputSource>("screen.inputSource",
                                        need(Key::action, &M::SwitchInputSource::action))
          .decodedBy(rawValueOrUnknown(Key::action, &M::SwitchInputSource::action)),
      messageCase<M::ScreenFeatures>("screen.features",
                                     maybe(Key::features, &M::ScreenFeatures::features)),
      messageCase<M::OpenRemoteSession>("session.openRemote",
                                        need(Key::open, &M::OpenRemoteSession::open)),
      messageCase<M::FollowRemote>("session.followRemote",
                                   need(Key::session, &M::FollowRemote::session)),
      messageCase<M::StartRun>("run.start", need(Key::start, &M::StartRun::start)),
      messageCase<M::StopRun>("run.stop", need(Key::run, &M::StopRun::run)),
      messageCase<M::StartCopy>("copy.start", need(Key::start, &M::StartCopy::start)),
      messageCase<M::StopCopy>("copy.stop", need(Key::copy, &M::StopCopy::copy)));
  return rows;
}

}  // namespace

const Area& filesArea() { return areaOf<&filesTable>(); }

}  // namespace varnel::wire::client_message_detail
