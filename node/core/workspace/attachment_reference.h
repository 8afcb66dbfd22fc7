#pragma once
// AttachmentReference: how files travel inside a prompt to the agent. An uploaded
// file lies in the session's ".varnel/attachments" folder and is mentioned as an
// @-mention of its path relative to the working folder; a file attached by its
// own path is mentioned by that path (relative to the workspace when inside it).
// The same rules cut a message back into text and mentions, and make client file
// names safe.
//
//   AttachmentReference::mention("a b.png")   // "@\".varnel/attachments/a b.png\""
//   AttachmentReference::parts("see @.varnel/attachments/x.png, ok", {})
//   // {Text "see ", Uploaded "x.png", Text ", ok"}
//
// Texts are measured in user-perceived characters; mentions compare in NFC.
//
// Thread safety: pure functions; safe from any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::core::AttachmentReference {

inline constexpr std::string_view kFolder = ".varnel/attachments";
inline constexpr std::string_view kGitignore = "*\n";

struct Part {
  enum class Kind { Text, Uploaded, Placed };
  Kind kind = Kind::Text;
  // Text: verbatim text; Uploaded: the path under the attachments folder as
  // written (a folder keeps its "/"); Placed: the whole mention as written.
  std::string text;
  bool operator==(const Part&) const = default;
};

struct Split {
  std::string text;
  std::vector<std::string> names;
  bool operator==(const Split&) const = default;
};

std::string relativePath(std::string_view name);
// "@path", or "@\"path\"" unless the path ends with an ASCII word character and
// holds no white space or double quote; a folder gets "/" after the path.
std::string mention(std::string_view name, bool isDirectory = false);
std::string mentionOfPath(std::string_view relativePath, bool isDirectory);
std::string folderMention(std::string_view path, std::string_view workspace);
std::string fileMention(std::string_view path, std::string_view workspace);
// The text, two line feeds and the mentions; the mentions alone for a blank text.
std::string message(std::string_view text, const std::vector<std::string>& mentions);
// The message cut into text, uploaded and placed mentions; `placed` holds the
// mention texts remembered for files attached by path.
std::vector<Part> parts(std::string_view text, const std::set<std::string>& placed);
// The plain text and the uploaded names of a message.
Split split(std::string_view text);
std::string stripped(std::string_view text, const std::optional<std::set<std::string>>& placed);
// A safe single file name of at most 120 characters.
std::string sanitizedName(std::string_view name);
// A safe relative path; nothing for ".." or nothing left.
std::optional<std::string> sanitizedEntryPath(std::string_view path);
// report.pdf and 3 give report-3.pdf; numbers below 2 keep the name.
std::string numbered(std::string_view name, long number);
bool isImage(std::string_view name);
// {"a.tar", "gz"} for a.tar.gz; ".bashrc" and "a.b-c" stay whole.
std::pair<std::string, std::string> splitExtension(std::string_view name);

}  // namespace varnel::core::AttachmentReference
