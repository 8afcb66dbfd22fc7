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
using FilesRow = ClientMessage;

// The attach place of "attach.fromMachine", flattened beside "type". A place that
// says nothing is held as no place, and only what says something is written:
// "subfolder" when present, "includeAll" only when true.
struct AttachPlaceMembers {
  using Record = FilesRow::AttachFromMachine;

  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options,
                  FilesRow::AttachFromMachine& out) const {
    const base::ObjectReader reader(object, options);
    const WireAttachPlace place{.subfolder = reader.maybe<std::string>(Key::subfolder),
                                .includeAll = reader.maybe<bool>(Key::includeAll)};
    out.place = place.nonEmpty();
  }

  void encodeInto(const FilesRow::AttachFromMachine& attach, const base::CodingOptions& options,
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
      messageCase<FilesRow::ListFiles>("files.list", need(Key::request, &FilesRow::ListFiles::request),
                                need(Key::path, &FilesRow::ListFiles::path)),
      messageCase<FilesRow::AttachFromMachine>(
          "attach.fromMachine", need(Key::request, &FilesRow::AttachFromMachine::request),
          need(Key::session, &FilesRow::AttachFromMachine::session),
          need(Key::machine, &FilesRow::AttachFromMachine::machine),
          need(Key::paths, &FilesRow::AttachFromMachine::paths),
          maybe(Key::folders, &FilesRow::AttachFromMachine::folders).omitWhen({}), AttachPlaceMembers{}),
      messageCase<FilesRow::CancelAttach>("attach.cancel", need(Key::request, &FilesRow::CancelAttach::request)),
      messageCase<FilesRow::ConfirmAttach>("attach.confirm",
                                    need(Key::request, &FilesRow::ConfirmAttach::request)),
      messageCase<FilesRow::ScreenClipboard>("screen.clipboard",
                                      need(Key::request, &FilesRow::ScreenClipboard::request),
                                      maybe(Key::text, &FilesRow::ScreenClipboard::text),
                                      maybe(Key::after, &FilesRow::ScreenClipboard::after)),
      messageCase<FilesRow::ScreenPermission>("screen.permission",
                                       need(Key::permission, &FilesRow::ScreenPermission::permission))
          .decodedBy(rawValueOrUnknown(Key::permission, &FilesRow::ScreenPermission::permission)),
      messageCase<FilesRow::SwitchInputSource>("screen.inputSource",
                                        need(Key::action, &FilesRow::SwitchInputSource::action))
          .decodedBy(rawValueOrUnknown(Key::action, &FilesRow::SwitchInputSource::action)),
      messageCase<FilesRow::ScreenFeatures>("screen.features",
                                     maybe(Key::features, &FilesRow::ScreenFeatures::features)),
      messageCase<FilesRow::OpenRemoteSession>("session.openRemote",
                                        need(Key::open, &FilesRow::OpenRemoteSession::open)),
      messageCase<FilesRow::FollowRemote>("session.followRemote",
                                   need(Key::session, &FilesRow::FollowRemote::session)),
      messageCase<FilesRow::StartRun>("run.start", need(Key::start, &FilesRow::StartRun::start)),
      messageCase<FilesRow::StopRun>("run.stop", need(Key::run, &FilesRow::StopRun::run)),
      messageCase<FilesRow::StartCopy>("copy.start", need(Key::start, &FilesRow::StartCopy::start)),
      messageCase<FilesRow::StopCopy>("copy.stop", need(Key::copy, &FilesRow::StopCopy::copy)));
  return rows;
}

}  // namespace

const Area& filesArea() { return areaOf<&filesTable>(); }

}  // namespace varnel::wire::client_message_detail
