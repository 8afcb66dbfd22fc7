#pragma once
// WakeBook: what this node knows about waking the other PCs of the device network: each
// machine's LAN interfaces as it last reported them and when, kept in `peers-wake.json` in
// the data folder so that the knowledge outlives the machine going off and the node
// restarting.
//
//   auto book = WakeBook::load(dataFolder / "peers-wake.json", log, clock);
//   book->record("machine-id", lan, now);          // a peer's report
//   if (auto entry = book->entry("machine-id")) ... // when the user asks to wake it
//   auto machines = WakeBook::decorate(list, book->entries(), selfID, localLAN);
//
// The file is one JSON object, machine id to {"lan": [...], "seen": ISO 8601 UTC}, written
// pretty-printed with sorted keys and replaced atomically. A file that exists but cannot be
// read or decoded is moved aside ("peers-wake.json.broken-N") with an ERROR line, never
// read as empty and overwritten: the machines it knew could otherwise never be woken again.
// When it cannot even be moved, the book keeps its changes in memory only and never writes
// over the file.
//
// Threading contract: thread-safe; `entries` is guarded by the book's lock, which is never
// held across file I/O. Writes come from one owner at a time (the device-network side).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/date.h"
#include "base/result.h"
#include "node/wire/net/wire_lan.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/log_lines.h"

namespace varnel::core {

class WakeBook {
 public:
  struct Entry {
    std::vector<wire::WireLAN> lan;
    base::Date seen;
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::map<std::string, Entry>;

  // Loads the file (missing: an empty book, no log). `now` names a broken file's copy.
  static std::unique_ptr<WakeBook> load(std::filesystem::path file, platform::LogLines log,
                                        base::Clock::WallTime now);

  // A report replaces the machine's entry whole; an empty list or id changes nothing.
  // Writes the file when the book changed. Returns whether it changed.
  bool record(const std::string& id, const std::vector<wire::WireLAN>& lan, base::Date seen);
  // Drops every entry whose id is not in `ids`; writes the file and returns true when
  // anything was dropped.
  bool keep(const std::set<std::string>& ids);
  // Empties the book and deletes the file. A failed delete is an error (the old file
  // would come back at the next start); the book in memory is empty either way.
  base::Result<void> forget();
  std::optional<Entry> entry(const std::string& id) const;
  Entries entries() const;

  // The machine list with `wake` and `wakeVia` set from `entries` (whatever they held is
  // replaced); this PC (selfID with a non-empty localLAN) is the first possible sender.
  static std::vector<wire::WireNet::Machine> decorate(std::vector<wire::WireNet::Machine> machines,
                                                      const Entries& entries,
                                                      const std::optional<std::string>& selfID,
                                                      const std::vector<wire::WireLAN>& localLAN);

  // The file's text for `entries`; the entries a text holds, or nothing when it does not
  // decode as a whole map.
  static std::string encode(const Entries& entries);
  static std::optional<Entries> decode(std::string_view text);

 private:
  WakeBook(std::filesystem::path file, platform::LogLines log, Entries entries)
      : file_(std::move(file)), log_(std::move(log)), entries_(std::move(entries)) {}
  void save(const Entries& entries);

  std::filesystem::path file_;
  platform::LogLines log_;
  bool keepFile_ = false;  // the file could not be read nor moved aside: never write it
  mutable std::mutex mutex_;
  Entries entries_;
};

}  // namespace varnel::core
