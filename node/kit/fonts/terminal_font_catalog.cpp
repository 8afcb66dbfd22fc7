/*
 * Turns the chosen font family into an announced font and a table of servable files, and keeps
 * both on disk. A new catalog loads the last saved result, so it can answer before its first scan.
 * A refresh claims scanning_ and starts a job whose scan compares the sources and the disk with
 * the last state, then rebuilds, clears or leaves things alone. A rebuild publishes first and
 * saves afterwards; a request for bytes that no longer fit their entry leads back to refresh.
 */
#include "node/kit/fonts/terminal_font_catalog.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/async/detached_thread.h"
#include "base/files/atomic_file.h"
#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "node/core/fonts/font_picker.h"
#include "node/core/fonts/sfnt.h"
#include "node/kit/fonts/system_font_sources.h"

namespace varnel::kit {

namespace fs = std::filesystem;
using base::WireJSON;
using wire::WireTerminalFont;

namespace {

constexpr auto kLookInterval = std::chrono::seconds(5);
constexpr auto kRetryInterval = std::chrono::seconds(60);

double catalogSeconds(TerminalFontCatalog::Time time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

TerminalFontCatalog::Time catalogTime(double seconds) {
  // Out-of-range values (the distant past) stay the distant past.
  const double limit = 9e9;  // the nanosecond clock spans about ±9.2e9 s
  // Casting a NaN, or a double outside the clock's integer range, would be undefined, so such
  // values are caught before the cast.
  if (!std::isfinite(seconds) || seconds < -limit || seconds > limit)
    return core::FontEntry::distantPast;
  return TerminalFontCatalog::Time(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

int catalogStyleOrder(std::string_view style) {
  using Style = WireTerminalFont::Style;
  if (style == Style::regular) return 0;
  if (style == Style::bold) return 1;
  if (style == Style::italic) return 2;
  if (style == Style::boldItalic) return 3;
  return 4;
}

// Size and time of a file now; nothing when its attributes cannot be read.
std::optional<std::pair<std::int64_t, TerminalFontCatalog::Time>> catalogStamp(
    const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) return std::nullopt;
  const auto time = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  return std::make_pair(std::int64_t(size),
                        std::chrono::file_clock::to_sys(time));
}

}  // namespace

TerminalFontCatalog::Sources TerminalFontCatalog::Sources::system(
    const core::FontEnvironment& environment) {
  return Sources{SystemFontSources::readers(environment), core::FontFolders::system(environment)};
}

TerminalFontCatalog::Sources TerminalFontCatalog::Sources::fixed(
    std::optional<std::string> family, std::string source, std::vector<fs::path> folders) {
  core::TerminalFontSettings::Reader reader{std::move(source), {}, 0,
                                            [family = std::move(family)] { return family; }};
  return Sources{{std::move(reader)}, std::move(folders)};
}

std::shared_ptr<TerminalFontCatalog> TerminalFontCatalog::create(
    Sources sources, std::optional<fs::path> saveFile, const base::Clock& clock, platform::LogLines log,
    StartScan startScan) {
  if (!startScan) {
    startScan = [](base::Job job) {
      return base::DetachedThread::start("font-scan", std::move(job)).isOk();
    };
  }
  std::shared_ptr<TerminalFontCatalog> catalog(new TerminalFontCatalog(
      std::move(sources), std::move(saveFile), clock, std::move(log), std::move(startScan)));
  catalog->load();
  return catalog;
}

TerminalFontCatalog::TerminalFontCatalog(Sources sources, std::optional<fs::path> saveFile,
                                         const base::Clock& clock, platform::LogLines log,
                                         StartScan startScan)
    : sources_(std::move(sources)),
      saveFile_(std::move(saveFile)),
      clock_(clock),
      log_(std::move(log)),
      startScan_(std::move(startScan)) {}

// Everything is parsed into locals and stored at the end, so a failure on the way leaves the
// catalog empty rather than half filled. Neither choice_ nor checkedAt_ is restored, so the first
// scan after a restart does its full work even when the loaded font still fits.
void TerminalFontCatalog::load() {
  if (!saveFile_) return;
  auto bytes = base::readWholeFile(*saveFile_);
  if (bytes.isError()) return;
  auto parsed = WireJSON::parse(bytes.value());
  if (parsed.isError() || !parsed.value().isObject()) return;
  const WireJSON& root = parsed.value();
  const WireJSON* fontJSON = root["font"];
  const WireJSON* filesJSON = root["files"];
  if (!fontJSON || !filesJSON || !filesJSON->isArray()) return;
  auto font = base::decodeValue<WireTerminalFont>(*fontJSON, base::CodingOptions{});
  if (font.isError()) return;
  std::map<std::string, Served> served;
  for (const WireJSON& item : *filesJSON->arrayValue()) {
    const WireJSON* sha = item.isObject() ? item["sha256"] : nullptr;
    const WireJSON* path = item.isObject() ? item["path"] : nullptr;
    const WireJSON* modified = item.isObject() ? item["modified"] : nullptr;
    // Every member is required: one bad entry discards the whole file.
    if (!sha || !sha->isString() || !path || !path->isString() || !modified ||
        !modified->numberValue())
      return;
    const auto& files = font.value().files;
    auto match = std::find_if(files.begin(), files.end(), [&](const WireTerminalFont::File& f) {
      return f.sha256 == *sha->stringValue();
    });
    // A hash the font does not list is dropped: style and size come from the font's own list, so
    // there would be nothing to serve it as.
    if (match == files.end()) continue;
    served.emplace(*sha->stringValue(),
                   Served{fs::path(*path->stringValue()), *match, catalogTime(*modified->numberValue())});
  }
  std::lock_guard guard(lock_);
  announced_ = font.releaseValue();
  served_ = std::move(served);
}

std::optional<WireTerminalFont> TerminalFontCatalog::current() const {
  std::lock_guard guard(lock_);
  return announced_;
}

std::optional<TerminalFontCatalog::Served> TerminalFontCatalog::served(
    std::string_view sha256) const {
  std::lock_guard guard(lock_);
  auto found = served_.find(std::string(sha256));
  if (found == served_.end()) return std::nullopt;
  return found->second;
}

void TerminalFontCatalog::refresh() {
  {
    std::lock_guard guard(lock_);
    if (scanning_) return;
    if (checkedAt_ && clock_.steadyNow() - *checkedAt_ < kLookInterval) return;
    // Set in the same locked step as the checks above, so two callers cannot both start a scan.
    scanning_ = true;
  }
  // A waiting job does not keep the catalog alive; once it runs, self does until the job ends.
  std::weak_ptr<TerminalFontCatalog> weak = weak_from_this();
  const bool started = startScan_([weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard scanGuard(self->scanLock_);
      self->scan();
    }
    // The guard is destroyed before self, so the mutex is unlocked before a last reference could
    // destroy the catalog that owns it.
    std::lock_guard guard(self->lock_);
    self->scanning_ = false;
    self->scansDone_.notify_all();
  });
  // No job will run to clear the flag, so it is cleared here; otherwise later refreshes would
  // return at once and waitForScans would never wake.
  if (!started) {
    std::lock_guard guard(lock_);
    scanning_ = false;
    scansDone_.notify_all();
  }
}

void TerminalFontCatalog::waitForScans() {
  std::unique_lock guard(lock_);
  scansDone_.wait(guard, [this] { return !scanning_; });
}

bool TerminalFontCatalog::unchanged(const Served& entry) {
  auto stamp = catalogStamp(entry.url);
  if (!stamp || stamp->first != entry.file.size) return false;
  // Times read back from the save file have passed through a double and JSON text, so they may not
  // match to the tick. A difference of 0.0004 s counts as unchanged, one of 0.002 s as changed.
  return std::abs(catalogSeconds(stamp->second) - catalogSeconds(entry.modified)) < 0.001;
}

void TerminalFontCatalog::scan() {
  const std::optional<core::TerminalFontSettings::Choice> choice =
      core::TerminalFontSettings::choose(sources_.readers);

  bool firstLook = false;
  std::optional<core::TerminalFontSettings::Choice> previous;
  std::optional<base::Clock::SteadyTime> scannedAt;
  bool hasFiles = false;
  std::map<std::string, Served> servedNow;
  {
    std::lock_guard guard(lock_);
    firstLook = !checkedAt_;
    previous = choice_;
    scannedAt = scannedAt_;
    hasFiles = announced_ && !announced_->files.empty();
    servedNow = served_;
  }
  // The disk is looked at outside the lock.
  const bool servedChanged = std::any_of(servedNow.begin(), servedNow.end(),
                                         [](const auto& pair) { return !unchanged(pair.second); });
  const auto now = clock_.steadyNow();
  // A chosen family without files is searched for again once more than 60 s have passed: after a
  // rebuild at 100 s, a look at 130 s leaves it and one at 161 s rebuilds. This finds a font
  // installed later although the choice stayed the same.
  const bool retry = choice && !hasFiles && (!scannedAt || now - *scannedAt > kRetryInterval);
  {
    std::lock_guard guard(lock_);
    checkedAt_ = now;
  }
  // A first look goes on whatever the comparison says, because choice_ does not survive a restart;
  // resetting checkedAt_ in data forces the same case. On later looks, no choice now and none
  // before stops here.
  if (!firstLook && choice == previous && !servedChanged && !retry) return;
  if (choice) {
    rebuild(*choice);
  } else {
    clear();
  }
}

void TerminalFontCatalog::clear() {
  {
    std::lock_guard guard(lock_);
    choice_.reset();
    announced_.reset();
    served_.clear();
    scannedAt_ = clock_.steadyNow();
  }
  // Without this a restart would load and announce the font that was just withdrawn.
  if (saveFile_) {
    std::error_code ignored;
    fs::remove(*saveFile_, ignored);
  }
}

void TerminalFontCatalog::rebuild(const core::TerminalFontSettings::Choice& choice) {
  // The index is used here and below without locking, so the caller must hold scanLock_, as the
  // job in refresh does.
  const auto picked = core::FontPicker::pick(choice.family, index_.scan(sources_.folders));
  std::vector<WireTerminalFont::File> files;
  std::map<std::string, Served> served;
  for (const auto& [style, entry] : picked) {
    const std::string key = entry.url.lexically_normal().string();
    std::string sha;
    if (auto known = index_.hashes.find(key); known != index_.hashes.end() &&
                                              known->second.size == entry.size &&
                                              known->second.modified == entry.modified) {
      sha = known->second.sha256;
    } else {
      auto bytes = core::FontFileReader::data(entry.url);
      // A size that differs from the scanned one means the file changed in between; its style is
      // left out and no hash is stored for the old stamp.
      if (bytes.isError() || std::int64_t(bytes.value().size()) != entry.size) continue;
      sha = FontIndex::hash(bytes.value());
      index_.hashes[key] = FontIndex::Hash{entry.size, entry.modified, sha};
    }
    WireTerminalFont::File file{style, entry.face.postScriptName.value_or(""), sha, entry.size,
                                entry.face.format};
    served.emplace(sha, Served{entry.url, file, entry.modified});
    files.push_back(std::move(file));
  }
  const bool hasRegular =
      std::any_of(files.begin(), files.end(),
                  [](const auto& f) { return f.style == WireTerminalFont::Style::regular; });
  // Without a regular face the other styles are dropped too. The family is still announced, with
  // no files, and scan then treats it as one to retry.
  if (!hasRegular) {
    files.clear();
    served.clear();
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return catalogStyleOrder(a.style) < catalogStyleOrder(b.style);
  });
  WireTerminalFont font{choice.family, choice.source, files};
  {
    std::lock_guard guard(lock_);
    choice_ = choice;
    announced_ = font;
    served_ = served;
    scannedAt_ = clock_.steadyNow();
  }
  save(font, served);
  if (!files.empty()) {
    log_.info("터미널 글꼴: " + choice.family + "(" + choice.source + "), 파일 " +
              std::to_string(files.size()) + "개");
  } else {
    log_.info("터미널 글꼴 " + choice.family + "(" + choice.source + ")의 파일을 찾지 못했어요");
  }
}

// Errors are not reported: the result in memory stays in use, and the first scan after a restart
// rebuilds it anyway.
void TerminalFontCatalog::save(const std::optional<WireTerminalFont>& font,
                               const std::map<std::string, Served>& served) const {
  if (!saveFile_ || !font) return;
  WireJSON root = WireJSON::object();
  root.set("font", wireEncode(*font, base::CodingOptions{}));
  WireJSON files = WireJSON::array();
  for (const auto& [sha, entry] : served) {
    WireJSON item = WireJSON::object();
    item.set("sha256", WireJSON::string(sha));
    item.set("path", WireJSON::string(entry.url.string()));
    item.set("modified", WireJSON::number(catalogSeconds(entry.modified)));
    files.push(std::move(item));
  }
  root.set("files", std::move(files));
  auto bytes = base::writeJson(root);
  if (bytes.isError()) return;
  (void)base::replaceFile(*saveFile_, bytes.value());
}

std::optional<std::pair<std::string, WireTerminalFont::File>> TerminalFontCatalog::data(
    std::string_view sha256) {
  auto entry = served(sha256);
  if (!entry) return std::nullopt;
  if (unchanged(*entry) && entry->file.size <= WireTerminalFont::maxFileSize) {
    auto bytes = core::FontFileReader::data(entry->url);
    // Size and time can both match although the content differs, so the bytes are hashed before
    // they go out under this hash.
    if (bytes.isOk() && std::int64_t(bytes.value().size()) == entry->file.size &&
        FontIndex::hash(bytes.value()) == sha256)
      return std::make_pair(bytes.releaseValue(), entry->file);
  }
  {
    // Lifts the 5 s wait, so refresh starts a scan now unless one is already under way, and a scan
    // started this way counts as a first look. A hash that is not in the table has returned
    // earlier and triggers nothing.
    std::lock_guard guard(lock_);
    checkedAt_.reset();
  }
  refresh();
  return std::nullopt;
}

}  // namespace varnel::kit
