#include "node/core/power/wake_book.h"

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/instance/node_paths.h"
#include "platform/instance/state_files.h"

namespace varnel::core {

namespace fs = std::filesystem;
using wire::WireLAN;

std::string WakeBook::encode(const Entries& entries) {
  using base::WireJSON;
  WireJSON map = WireJSON::object();
  for (const auto& [id, entry] : entries) {
    WireJSON lan = WireJSON::array();
    for (const auto& record : entry.lan) lan.push(wire::wireEncode(record, {}));
    WireJSON value = WireJSON::object();
    value.set("lan", std::move(lan));
    value.set("seen", WireJSON::string(entry.seen.iso8601()));
    map.set(id, std::move(value));
  }
  auto text = base::writeJson(map, {.keyOrder = base::KeyOrder::Sorted, .layout = base::Layout::Pretty});
  return text.isOk() ? text.value() : "{}";
}

std::optional<WakeBook::Entries> WakeBook::decode(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  Entries entries;
  for (const auto& [id, value] : *parsed.value().objectValue()) {
    if (!value.isObject()) return std::nullopt;
    const auto* lan = value["lan"];
    const auto* seen = value["seen"];
    if (!lan || !seen || !seen->stringValue()) return std::nullopt;
    auto date = base::Date::parseIso8601(*seen->stringValue());
    auto records = base::decodeValue<std::vector<WireLAN>>(*lan, {});
    if (!date || records.isError()) return std::nullopt;
    entries[id] = Entry{records.releaseValue(), *date};
  }
  return entries;
}

std::unique_ptr<WakeBook> WakeBook::load(fs::path file, platform::LogLines log,
                                         base::Clock::WallTime now) {
  Entries entries;
  auto read = platform::readStateFile(file);
  std::optional<std::string> why;
  bool keepFile = false;
  if (read.isError()) {
    why = read.error().text();
  } else if (read.value()) {
    if (auto decoded = decode(*read.value()))
      entries = std::move(*decoded);
    else
      why = "JSON으로 읽을 수 없어요";
  }
  if (why) {
    auto moved = platform::renameBroken(file, now);
    if (moved.isOk())
      log.error(file.filename().string() + "을 읽지 못해 " + moved.value().filename().string() +
                "로 옮겼어요: " + *why);
    else {
      // Writing now would replace what could not be read: keep it for the next start.
      keepFile = true;
      log.error(file.filename().string() + "을 읽지 못했고 옮기지도 못해 그대로 둬요: " + *why);
    }
  }
  auto book =
      std::unique_ptr<WakeBook>(new WakeBook(std::move(file), std::move(log), std::move(entries)));
  book->keepFile_ = keepFile;
  return book;
}

void WakeBook::save(const Entries& entries) {
  if (keepFile_) {
    log_.error("다른 기기의 깨우기 정보(peers-wake.json)를 쓰지 않았어요: 읽지 못한 파일을 덮어쓰게 돼요");
    return;
  }
  auto written = platform::replaceStateFile(file_, encode(entries), platform::FileSecrecy::OwnerOnly);
  if (written.isError())
    log_.error("다른 기기의 깨우기 정보(peers-wake.json)를 쓰지 못했어요: " +
               written.error().text());
}

bool WakeBook::record(const std::string& id, const std::vector<WireLAN>& lan, base::Date seen) {
  if (id.empty() || lan.empty()) return false;
  Entries copy;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[id];
    if (slot.lan == lan && slot.seen == seen) return false;
    slot = Entry{lan, seen};
    copy = entries_;
  }
  save(copy);
  return true;
}

bool WakeBook::keep(const std::set<std::string>& ids) {
  Entries copy;
  {
    std::lock_guard lock(mutex_);
    std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const auto& item) { return !ids.contains(item.first); });
    if (entries_.size() == before) return false;
    copy = entries_;
  }
  save(copy);
  return true;
}

base::Result<void> WakeBook::forget() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::error_code error;
  fs::remove(file_, error);
  if (error) return base::Error::fromErrno("unlink", error.value());
  return {};
}

std::optional<WakeBook::Entry> WakeBook::entry(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

WakeBook::Entries WakeBook::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<wire::WireNet::Machine> WakeBook::decorate(std::vector<wire::WireNet::Machine> machines,
                                                       const Entries& entries,
                                                       const std::optional<std::string>& selfID,
                                                       const std::vector<WireLAN>& localLAN) {
  std::vector<wire::WireWakeSender> reporters;
  if (selfID && !localLAN.empty()) reporters.push_back({*selfID, localLAN});
  for (const auto& machine : machines) {
    auto found = entries.find(machine.id);
    if (machine.online && found != entries.end()) reporters.push_back({machine.id, found->second.lan});
  }
  for (auto& machine : machines) {
    machine.wake.reset();
    machine.wakeVia.reset();
    auto found = entries.find(machine.id);
    if (found == entries.end()) continue;
    std::vector<wire::WireWakeSender> others;
    for (const auto& reporter : reporters)
      if (reporter.id != machine.id) others.push_back(reporter);
    if (!machine.online && wire::lanInUse(found->second.lan, others)) continue;
    machine.wake = wire::WireNetWake{found->second.lan, found->second.seen.iso8601()};
    machine.wakeVia = wire::wakeVia(found->second.lan, others);
  }
  return machines;
}

}  // namespace varnel::core
