/*
 * Maps the terminal font, its font files and the shell record to and from wire JSON. Constant
 * field tables tie JSON keys to struct members, and the wireDecode and wireEncode overloads pass
 * their arguments to the table for their type. A font's files go through the file coding in turn.
 */
#include "node/wire/state/wire_terminal_font.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::need;
using base::WireJSON;
using FontFile = WireTerminalFont::File;

// The match is case-sensitive, so "OTF" gives "font/ttf". The view points at a literal and
// outlives the file.
std::string_view FontFile::contentType() const { return format == "otf" ? "font/otf" : "font/ttf"; }

const FontFile* WireTerminalFont::file(std::string_view style) const {
  // Bound by reference, so the returned address lies in `files` and not in a loop copy.
  for (const FontFile& candidate : files) {
    if (candidate.style == style) return &candidate;
  }
  return nullptr;
}

namespace {

// need makes a member required: a file without "format" fails the whole font.
const auto kFontFileFields = base::recordFields<FontFile>(
    need("style", &FontFile::style), need("postScriptName", &FontFile::postScriptName),
    need("sha256", &FontFile::sha256), need("size", &FontFile::size), need("format", &FontFile::format));

const auto kFontFields = base::recordFields<WireTerminalFont>(
    need("family", &WireTerminalFont::family), need("source", &WireTerminalFont::source),
    need("files", &WireTerminalFont::files));

const auto kShellFields =
    base::recordFields<WireShell>(need("id", &WireShell::id), need("title", &WireShell::title));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, FontFile& out) {
  kFontFileFields.decode(v, o, out);
}
WireJSON wireEncode(const FontFile& r, const CodingOptions& o) { return kFontFileFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, WireTerminalFont& out) {
  kFontFields.decode(v, o, out);
}
WireJSON wireEncode(const WireTerminalFont& r, const CodingOptions& o) {
  return kFontFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireShell& out) {
  kShellFields.decode(v, o, out);
}
WireJSON wireEncode(const WireShell& r, const CodingOptions& o) {
  return kShellFields.encode(r, o);
}

}  // namespace varnel::wire
