#pragma once
// WireTerminalFont: the font the PC's own terminal uses, so that clients draw the
// node's terminals with the same font: the family, where the choice was read, and
// the font files a client may download from the node (served by their SHA-256
// digest). It rides in the hello's optional `terminalFont`.
//
// WireShell: one open shell terminal of the PC; lists of it ride in the node
// state's and each workspace's `shells`.
//
//   const WireTerminalFont::File* bold = font.file(WireTerminalFont::Style::bold);
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

struct WireTerminalFont {
  // The style names.
  struct Style {
    static constexpr std::string_view regular = "regular";
    static constexpr std::string_view bold = "bold";
    static constexpr std::string_view italic = "italic";
    static constexpr std::string_view boldItalic = "boldItalic";
  };

  // The largest font file the node lists or serves (16 MiB).
  static constexpr std::int64_t maxFileSize = 16777216;

  // How the node's font file route answers: the cache rule of a served file, the
  // text of an unknown digest (404) and of a method other than GET.
  static constexpr std::string_view kCacheControl = "private, max-age=31536000, immutable";
  static constexpr std::string_view kUnknownFont = "없는 글꼴이에요";
  static constexpr std::string_view kUnsupportedRequest = "지원하지 않는 요청이에요";

  struct File {
    std::string style{};           // one of the Style names
    std::string postScriptName{};  // the face's PostScript name from the file
    std::string sha256{};          // 64 lower-case hex digits; the key the node serves it by
    std::int64_t size = 0;         // bytes
    std::string format{};          // "ttf" or "otf"
    // The content type the route serves the file with: "font/otf" for "otf",
    // "font/ttf" for anything else.
    std::string_view contentType() const;
    bool operator==(const File&) const = default;
  };

  std::string family{};  // as the PC's terminal names it
  // The terminal settings the family was read from ("Windows Terminal",
  // "Windows 콘솔", ...).
  std::string source{};
  std::vector<File> files{};

  // The first file whose style equals `style` exactly; nullptr when none does.
  // Points into `files`: valid while the record is alive and unchanged.
  const File* file(std::string_view style) const;

  bool operator==(const WireTerminalFont&) const = default;
};

struct WireShell {
  base::Uuid id{};
  std::string title{};
  bool operator==(const WireShell&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireTerminalFont::File&);
base::WireJSON wireEncode(const WireTerminalFont::File&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireTerminalFont&);
base::WireJSON wireEncode(const WireTerminalFont&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireShell&);
base::WireJSON wireEncode(const WireShell&, const base::CodingOptions&);

}  // namespace varnel::wire
