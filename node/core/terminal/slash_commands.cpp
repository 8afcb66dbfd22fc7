/*
 * Completes slash commands and maps model aliases to text and back. query() turns the typed text
 * into a lower-cased partial name, and suggestions() filters a merged name list with it, then
 * sorts by match quality, kind and name. The model functions read a table indexed by the enum
 * value, while matching() searches a full model identifier for an alias.
 */
#include "node/core/terminal/slash_commands.h"

#include <algorithm>
#include <map>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/utf8.h"

namespace varnel::core {

namespace SlashCommands {

namespace {

// Offered even when the agent has reported no commands. The other names in builtins() appear once
// they come in through the commands argument.
constexpr std::array<std::string_view, 13> kBaseNames{
    "add-dir", "exit",        "export", "help",   "hooks",      "login", "logout",
    "memory",  "permissions", "resume", "status", "statusline", "theme"};

// Built on the first call and kept for the life of the program. A name found here is shown as a
// built-in with this description, even if the skills set holds it too.
const std::map<std::string_view, std::string_view>& builtins() {
  static const std::map<std::string_view, std::string_view> table{
      {"add-dir", "작업 폴더 추가"},
      {"agents", "서브에이전트 관리"},
      {"autocompact", "자동 압축 설정"},
      {"clear", "대화를 비우고 새로 시작"},
      {"color", "프롬프트 색 바꾸기"},
      {"compact", "대화를 요약해 컨텍스트 줄이기"},
      {"config", "설정 열기"},
      {"context", "컨텍스트 사용량 보기"},
      {"doctor", "설치 상태 점검"},
      {"effort", "추론 노력 수준"},
      {"exit", "Claude Code 끝내기"},
      {"export", "대화 내보내기"},
      {"fast", "빠른 모드"},
      {"focus", "포커스 보기"},
      {"goal", "목표 정하기"},
      {"help", "도움말"},
      {"hooks", "훅 설정"},
      {"import", "다른 에이전트 설정 가져오기"},
      {"init", "CLAUDE.md 만들기"},
      {"insights", "사용 인사이트"},
      {"login", "로그인"},
      {"logout", "로그아웃"},
      {"mcp", "MCP 서버 관리"},
      {"memory", "메모리 파일 편집"},
      {"model", "모델 바꾸기"},
      {"output-style", "출력 스타일"},
      {"permissions", "권한 규칙"},
      {"recap", "지난 작업 요약"},
      {"reload-plugins", "플러그인 다시 읽기"},
      {"reload-skills", "스킬 다시 읽기"},
      {"rename", "세션 이름 바꾸기"},
      {"resume", "지난 대화 이어서 하기"},
      {"security-review", "보안 검토"},
      {"status", "상태 보기"},
      {"statusline", "상태줄 설정"},
      {"theme", "테마 바꾸기"},
      {"ultrareview", "클라우드 코드 리뷰"},
      {"usage", "요금제 사용량 보기"},
  };
  return table;
}

// Returns the last non-empty part between colons: "tools:deploy" gives "deploy", and "tools:"
// gives "tools". Letting the position equal the length is harmless, as the empty part found there
// is skipped.
std::string lastPiece(std::string_view name) {
  std::string last;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find(':', at);
    if (end == std::string_view::npos) end = name.size();
    if (end > at) last = std::string(name.substr(at, end - at));
    at = end + 1;
  }
  return last;
}

}  // namespace

std::optional<std::string> query(std::string_view typed) {
  if (!typed.starts_with("/")) return std::nullopt;
  // Whitespace anywhere ends completion, so "/model opus" gives nullopt, and so does "/model "
  // with its trailing space. A lone "/" passes and gives the empty query.
  for (base::text::Scalar scalar : base::text::Utf8Scalars(typed)) {
    if (base::text::isWhitespace(scalar.value)) return std::nullopt;
  }
  return base::text::lowercased(typed.substr(1));
}

std::vector<Suggestion> suggestions(std::string_view q, const std::vector<std::string>& commands,
                                    const std::set<std::string>& skills) {
  std::vector<std::string> names(kBaseNames.begin(), kBaseNames.end());
  for (const std::string& command : commands) {
    // The search covers names added earlier in this loop, so a command reported twice is listed
    // once.
    if (std::find(names.begin(), names.end(), command) == names.end()) names.push_back(command);
  }
  struct Ranked {
    int rank;
    int group;
    Suggestion suggestion;
  };
  std::vector<Ranked> ranked;
  for (const std::string& name : names) {
    // The lower-cased copy serves matching alone. The table and skill lookups below use the name
    // as given, and the suggestion keeps that spelling.
    const std::string lower = base::text::lowercased(name);
    int rank;
    // The second test lets "dep" find "tools:deploy" as a prefix match. An empty query is a prefix
    // of any name, so the whole list gets rank 0.
    if (lower.starts_with(q) || lastPiece(lower).starts_with(q)) {
      rank = 0;
    } else if (lower.find(q) != std::string::npos) {
      rank = 1;
    } else {
      continue;
    }
    const auto builtin = builtins().find(name);
    if (builtin != builtins().end()) {
      ranked.push_back({rank, 0, {name, std::string(builtin->second), true}});
      continue;
    }
    const bool skill = skills.count(name) > 0;
    // A colon in the name is what marks it as coming from a plugin.
    const bool plugin = name.find(':') != std::string::npos;
    std::string detail =
        skill ? (plugin ? "플러그인 스킬" : "스킬") : (plugin ? "플러그인 명령" : "명령");
    ranked.push_back({rank, skill ? 1 : 2, {name, std::move(detail), false}});
  }
  // Rank outweighs kind: for "re", the plain skill "review" (rank 0, group 1) comes after the
  // built-in "resume" (0, 0) but before "pre-review", which merely contains the text (rank 1).
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.group != b.group) return a.group < b.group;
    return a.suggestion.name < b.suggestion.name;
  });
  std::vector<Suggestion> out;
  for (Ranked& entry : ranked) out.push_back(std::move(entry.suggestion));
  return out;
}

}  // namespace SlashCommands

namespace ModelChoices {

namespace {
struct SlashTexts {
  std::string_view raw;
  std::string_view title;
  std::string_view detail;
};
// Rows follow the ModelChoice enumerators, because the accessors below index by the enum value and
// fromRawValue() casts the index back. A new choice needs its row at the same position.
constexpr std::array<SlashTexts, 5> kSlashTexts{{{"default", "기본값", "계정의 기본 모델"},
                                       {"fable", "Fable", "가장 어렵고 긴 작업"},
                                       {"opus", "Opus", "복잡한 추론"},
                                       {"sonnet", "Sonnet", "일상 코딩"},
                                       {"haiku", "Haiku", "빠르고 가벼운 작업"}}};
}  // namespace

std::string_view rawValue(ModelChoice c) { return kSlashTexts[static_cast<std::size_t>(c)].raw; }
std::string_view title(ModelChoice c) { return kSlashTexts[static_cast<std::size_t>(c)].title; }
std::string_view detail(ModelChoice c) { return kSlashTexts[static_cast<std::size_t>(c)].detail; }
std::string command(ModelChoice c) { return "/model " + std::string(rawValue(c)); }

std::optional<ModelChoice> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kSlashTexts.size(); ++i) {
    if (kSlashTexts[i].raw == text) return static_cast<ModelChoice>(i);
  }
  return std::nullopt;
}

// Ignores case and accepts the alias anywhere in the identifier, unlike fromRawValue(), which
// needs the exact raw value. The first hit in the listed order wins, so "fable-opus" gives Fable.
std::optional<ModelChoice> matching(std::optional<std::string_view> modelID) {
  if (!modelID) return std::nullopt;
  const std::string lower = base::text::lowercased(*modelID);
  for (ModelChoice c :
       {ModelChoice::Fable, ModelChoice::Opus, ModelChoice::Sonnet, ModelChoice::Haiku}) {
    if (lower.find(rawValue(c)) != std::string::npos) return c;
  }
  return std::nullopt;
}

}  // namespace ModelChoices

}  // namespace varnel::core
