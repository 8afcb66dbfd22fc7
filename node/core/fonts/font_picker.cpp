/*
 * Ranks faces by tuples, the smaller tuple winning. The pick function first settles which entries
 * are candidates and which one is regular, then looks for the other three styles among those same
 * candidates. The helpers hand around pointers into the caller's vector, so that vector must stay
 * unchanged during the call; the returned map holds copies.
 */
#include "node/core/fonts/font_picker.h"

#include <cstdlib>
#include <optional>
#include <tuple>

#include "node/wire/state/wire_terminal_font.h"

namespace varnel::core::FontPicker {

namespace {

using PickerStyle = wire::WireTerminalFont::Style;

bool pickerIsBold(const FontEntry& entry) { return entry.face.weight >= 600; }

// Lower tuples come first.
auto pickerRegularKey(const FontEntry& entry) {
  // Distance from 400 outranks slant, so an italic 400 comes before an upright 300. The path comes
  // last and settles ties regardless of input order.
  return std::make_tuple(std::abs(entry.face.weight - 400), entry.face.italic,
                         entry.face.format != "ttf", entry.url.string());
}

const FontEntry* pickerFirstRegular(const std::vector<const FontEntry*>& entries) {
  const FontEntry* best = nullptr;
  for (const FontEntry* entry : entries)
    if (!best || pickerRegularKey(*entry) < pickerRegularKey(*best)) best = entry;
  return best;
}

const FontEntry* pickerBest(const std::vector<const FontEntry*>& candidates, int weight,
                            bool italic, std::optional<bool> bold) {
  // Slant has to match exactly while weight is only a distance; an empty `bold` lifts the 600
  // limit. Stays null when no candidate qualifies.
  const FontEntry* best = nullptr;
  auto key = [&](const FontEntry& entry) {
    return std::make_tuple(std::abs(entry.face.weight - weight), entry.face.format != "ttf",
                           entry.url.string());
  };
  for (const FontEntry* entry : candidates) {
    if (entry->face.italic != italic) continue;
    if (bold && pickerIsBold(*entry) != *bold) continue;
    if (!best || key(*entry) < key(*best)) best = entry;
  }
  return best;
}

std::vector<const FontEntry*> pickerFamily(std::string_view family,
                                           const std::vector<FontEntry>& entries) {
  std::vector<const FontEntry*> out;
  for (const FontEntry& entry : entries)
    if (entry.face.belongs(family)) out.push_back(&entry);
  return out;
}

}  // namespace

std::map<std::string, FontEntry> pick(std::string_view family,
                                      const std::vector<FontEntry>& entries) {
  std::vector<const FontEntry*> candidates = pickerFamily(family, entries);
  const FontEntry* regular = nullptr;
  if (candidates.empty()) {
    std::vector<const FontEntry*> named;
    for (const FontEntry& entry : entries)
      if (entry.face.isNamed(family)) named.push_back(&entry);
    if (named.empty()) return {};
    regular = pickerFirstRegular(named);
    // Without a preferred family this falls back to the asked name, which already matched no
    // family, so the candidates stay empty and only regular is returned.
    const std::string familyName = regular->face.preferredFamily.value_or(std::string(family));
    candidates = pickerFamily(familyName, entries);
  } else {
    // Each step is looser: upright below 600, upright of any weight, then any slant. An upright
    // 700 beside an italic 400 is taken by the second step.
    regular = pickerBest(candidates, 400, false, false);
    if (!regular) regular = pickerBest(candidates, 400, false, std::nullopt);
    if (!regular) regular = pickerFirstRegular(candidates);
  }

  std::map<std::string, FontEntry> out;
  out.emplace(PickerStyle::regular, *regular);
  const std::tuple<std::string_view, int, bool> others[] = {
      {PickerStyle::bold, 700, false}, {PickerStyle::italic, 400, true}, {PickerStyle::boldItalic, 700, true}};
  for (const auto& [style, weight, italic] : others) {
    // Plain italic must be below 600 and the bold styles at least 600, so an italic 500 never
    // becomes bold italic.
    const FontEntry* found = pickerBest(candidates, weight, italic, weight == 700);
    // The regular file is never offered twice.
    if (found && found->url != regular->url) out.emplace(style, *found);
  }
  return out;
}

}  // namespace varnel::core::FontPicker
