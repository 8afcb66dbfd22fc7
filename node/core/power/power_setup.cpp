#include "node/core/power/power_setup.h"

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::core {

using wire::WirePower;
using Step = WirePower::SetupResult::Step;

std::string_view rawKind(WindowsAccount::Kind kind) {
  switch (kind) {
    case WindowsAccount::Kind::Local: return "local";
    case WindowsAccount::Kind::Microsoft: return "microsoft";
    case WindowsAccount::Kind::Domain: return "domain";
    case WindowsAccount::Kind::AzureAD: return "azuread";
  }
  return "local";
}

std::optional<WindowsAccount::Kind> accountKindFromRaw(std::string_view raw) {
  for (auto kind : {WindowsAccount::Kind::Local, WindowsAccount::Kind::Microsoft,
                    WindowsAccount::Kind::Domain, WindowsAccount::Kind::AzureAD})
    if (rawKind(kind) == raw) return kind;
  return std::nullopt;
}

std::string PowerSetupPlan::summary() const {
  std::vector<std::string> parts(fix.begin(), fix.end());
  if (autoLogin) {
    if (const auto* enable = std::get_if<Enable>(&*autoLogin))
      parts.push_back("자동 로그인 켜기(" + enable->account.user + ")");
    else
      parts.push_back("자동 로그인 끄기");
  }
  std::string text = dryRun ? "확인만: " : "";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

std::string PowerSetupPlan::header() const {
  using base::WireJSON;
  WireJSON job = WireJSON::object();
  WireJSON ids = WireJSON::array();
  for (const auto& id : fix) ids.push(WireJSON::string(id));
  job.set("fix", std::move(ids));
  job.set("dryRun", WireJSON::boolean(dryRun));
  std::string mode;
  if (autoLogin) {
    if (const auto* enable = std::get_if<Enable>(&*autoLogin)) {
      mode = "enable";
      WireJSON account = WireJSON::object();
      account.set("domain", WireJSON::string(enable->account.domain));
      account.set("kind", WireJSON::string(std::string(rawKind(enable->account.kind))));
      account.set("user", WireJSON::string(enable->account.user));
      job.set("account", std::move(account));
    } else {
      mode = "disable";
    }
  }
  job.set("autoLogin", WireJSON::string(mode));
  auto text = base::writeJson(job, {.keyOrder = base::KeyOrder::Sorted});
  return text.isOk() ? text.value() : std::string("{}");
}

std::optional<PowerSetupPlan> PowerSetupPlan::fromHeader(std::string_view json) {
  auto parsed = base::WireJSON::parse(json);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const auto& job = parsed.value();
  PowerSetupPlan plan;
  const auto* dryRun = job["dryRun"];
  const auto* fix = job["fix"];
  const auto* mode = job["autoLogin"];
  if (!dryRun || !dryRun->boolValue() || !fix || !fix->arrayValue() || !mode ||
      !mode->stringValue())
    return std::nullopt;
  plan.dryRun = *dryRun->boolValue();
  for (const auto& id : *fix->arrayValue()) {
    if (!id.stringValue()) return std::nullopt;
    plan.fix.push_back(*id.stringValue());
  }
  if (*mode->stringValue() == "disable") {
    plan.autoLogin = Disable{};
  } else if (*mode->stringValue() == "enable") {
    const auto* account = job["account"];
    if (!account || !account->isObject()) return std::nullopt;
    const auto* kind = (*account)["kind"];
    const auto* user = (*account)["user"];
    const auto* domain = (*account)["domain"];
    if (!kind || !kind->stringValue() || !user || !user->stringValue() || !domain ||
        !domain->stringValue())
      return std::nullopt;
    auto parsedKind = accountKindFromRaw(*kind->stringValue());
    if (!parsedKind) return std::nullopt;
    plan.autoLogin = Enable{{*parsedKind, *user->stringValue(), *domain->stringValue()}};
  } else if (!mode->stringValue()->empty()) {
    return std::nullopt;
  }
  return plan;
}

PowerSetupReport PowerSetupReport::canceled() {
  return {.result = {.outcome = WirePower::SetupResult::Outcome::Canceled,
                     .message = "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요"}};
}

PowerSetupReport PowerSetupReport::failed(std::string message) {
  return {.result = {.outcome = WirePower::SetupResult::Outcome::Failed,
                     .message = std::move(message)}};
}

std::string firstCharacters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::vector<std::vector<std::string>> splitTabLines(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      std::vector<std::string> fields;
      std::size_t from = 0;
      while (true) {
        std::size_t tab = line.find('\t', from);
        std::string_view field = line.substr(from, tab == std::string_view::npos ? line.npos : tab - from);
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
        fields.emplace_back(field);
        if (tab == std::string_view::npos) break;
        from = tab + 1;
      }
      lines.push_back(std::move(fields));
    }
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> PowerSetupOutput::note(std::string_view, std::string_view code,
                                                  std::string_view detail) {
  std::string cut = firstCharacters(detail, 300);
  std::optional<std::string> given;
  if (!cut.empty()) given = cut;
  if (code == "restarted") return cut.empty() ? "랜카드를 잠깐 다시 켰어요" : cut + " · 랜카드를 잠깐 다시 켰어요";
  if (code == "disabled") return std::string("껐어요");
  if (code == "no-adapter") return std::string("유선 랜카드가 없어요");
  if (code == "no-account") return std::string("자동 로그인할 계정을 찾지 못했어요");
  if (code == "no-password") return std::string("비밀번호를 넣어 주세요");
  if (code == "bad-password")
    return std::string("비밀번호가 맞지 않아요. 이 계정의 로그인 비밀번호를 넣어 주세요");
  if (code == "logon-error")
    return "계정을 확인하지 못했어요 (오류 " + (cut.empty() ? std::string("?") : cut) + ")";
  if (code == "no-display-manager")
    return std::string("자동 로그인을 켤 로그인 화면(gdm3, lightdm, sddm)을 찾지 못했어요");
  if (code == "not-caller")
    return std::string("설정을 부탁한 계정에만 자동 로그인을 켤 수 있어요");
  if (code == "unknown") return std::string("이 노드가 모르는 항목이에요");
  return given;
}

std::string PowerSetupOutput::errorText(std::string_view code, std::string_view detail) {
  std::string cut = firstCharacters(detail, 300);
  if (code == "not-elevated") return "관리자 권한을 받지 못해 아무것도 바꾸지 않았어요";
  if (code == "exception") return cut.empty() ? "자동 설정 도우미가 멈췄어요" : "자동 설정 도우미가 멈췄어요: " + cut;
  return cut.empty() ? "자동 설정을 하지 못했어요" : cut;
}

std::string PowerSetupOutput::line(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += '\t';
    first = false;
    bool inRun = false;
    for (char c : field) {
      if (c == '\t' || c == '\r' || c == '\n') {
        if (!inRun) out += ' ';
        inRun = true;
      } else {
        out += c;
        inRun = false;
      }
    }
  }
  return out + "\n";
}

PowerSetupReport PowerSetupOutput::report(std::string_view output) {
  PowerSetupReport report;
  std::optional<std::string> error;
  bool done = false;
  for (auto& fields : splitTabLines(output)) {
    fields.resize(std::max<std::size_t>(fields.size(), 5));
    const std::string& key = fields[0];
    if (key == "step") {
      Step::State state = fields[2] == "changed"     ? Step::State::Changed
                          : fields[2] == "unchanged" ? Step::State::Unchanged
                                                     : Step::State::Failed;
      report.result.steps.push_back(
          {.id = fields[1], .state = state, .note = note(fields[1], fields[3], fields[4])});
    } else if (key == "plan") {
      report.planned.push_back({fields[1], fields[3].empty() ? fields[2] : fields[3]});
    } else if (key == "error") {
      error = errorText(fields[1], fields[2]);
    } else if (key == "done") {
      done = true;
    }
  }
  using Outcome = WirePower::SetupResult::Outcome;
  if (error) {
    report.result.outcome = Outcome::Failed;
    report.result.message = error;
  } else if (done) {
    bool anyFailed = false;
    for (const auto& step : report.result.steps) anyFailed |= step.state == Step::State::Failed;
    report.result.outcome = anyFailed ? Outcome::Partial : Outcome::Done;
  } else {
    report.result.outcome = Outcome::Failed;
    report.result.message = "자동 설정 도우미가 중간에 끝났어요";
  }
  return report;
}

}  // namespace varnel::core
