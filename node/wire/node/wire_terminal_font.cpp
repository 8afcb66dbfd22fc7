/*
 * Codes terminal fonts, their files and shells as JSON through one field table per type, and
 * answers two lookups on a font: the file for a style and the content type of a file. Every member
 * in the three tables is required, so a record lacking one does not decode.
 */
#include "node/wire/node/wire_terminal_font.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::need;
using base::WireJSON;
using File = WireTerminalFont::File;

// Any format other than exactly "otf", including an empty or upper-case one, yields "font/ttf".
std::string_view File::contentType() const { return format == "otf" ? "font/otf" : "font/ttf"; }

const File* WireTerminalFont::file(std::string_view style) const {
  // The style must match exactly, and the first match wins if two files share one. The result
  // points into files, so it is valid only while the font lives and files is not modified.
  for (const File& candidate : files) {
    if (candidate.style == style) return &candidate;
  }
  return nullptr;
}

namespace {

const auto kFileFields = base::recordFields<File>(
    need("style", &File::style), need("postScriptName", &File::postScriptName),
    need("sha256", &File::sha256), need("size", &File::size), need("format", &File::format));

const auto kFontFields = base::recordFields<WireTerminalFont>(
    need("family", &WireTerminalFont::family), need("source", &WireTerminalFont::source),
    need("files", &WireTerminalFont::files));

const auto kShellFields =
    base::recordFields<WireShell>(need("id", &WireShell::id), need("title", &WireShell::title));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, File& out) {
  kFileFields.decode(v, o, out);
}
WireJSON wireEncode(const File& r, const CodingOptions& o) { return kFileFields.encode(r, o); }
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
