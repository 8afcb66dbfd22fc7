/*
 * Builds the update texts in English or Korean, and the JavaScript that puts one of them into a
 * banner on the page. The functions share no state: each result depends on the arguments alone.
 * The Korean texts that name a new version as their subject take its particle from
 * versionParticle, and the longer texts build on shorter ones, such as waitingOffer on offer.
 * updateBannerScript picks the label and passes it through literal, which turns it into a quoted
 * string for the script.
 */
#include "desktop/update/update_texts.h"

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"

namespace varnel::desktop {
namespace {

// Writes text as a JSON string with its quotes, so a quote, backslash or line break in a label
// can't end the JavaScript string early. If writing fails, the result is an empty quoted string,
// which keeps the script's syntax whole.
std::string literal(std::string_view text) {
  auto written = base::writeJson(base::WireJSON::string(std::string(text)));
  return written.isError() ? "\"\"" : written.value();
}

}  // namespace

std::string_view versionParticle(std::string_view version) {
  // Scans from the end and lets the first digit found decide, so trailing letters don't matter:
  // "1.4.2-beta" skips "-beta" and stops at 2, while "1.4.2-rc1" stops at 1.
  for (auto it = version.rbegin(); it != version.rend(); ++it) {
    if (*it < '0' || *it > '9') continue;
    // The Korean readings of 2, 4, 5 and 9 (이, 사, 오, 구) end in a vowel and take "가"; those of the
    // other digits end in a consonant and take "이".
    return (*it == '2' || *it == '4' || *it == '5' || *it == '9') ? "가" : "이";
  }
  return "이";
}

namespace update_texts {

std::string trayItem(bool english, std::string_view v) {
  return english ? "Version " + std::string(v) + " is available (open to update)"
                 : "새 버전 " + std::string(v) + std::string(versionParticle(v)) +
                       " 있어요 (열어서 업데이트)";
}

std::string trayTooltip(bool english, std::string_view v) {
  return english ? "Varnel Code: version " + std::string(v) + " is available"
                 : "Varnel Code: 새 버전 " + std::string(v) + std::string(versionParticle(v)) +
                       " 있어요";
}

std::string noticeTitle(bool english) {
  return english ? "Varnel Code update" : "Varnel Code 업데이트";
}

std::string noticeBody(bool english, std::string_view v) {
  return english ? "Version " + std::string(v) +
                       " is available. Click [Update now] in the Varnel Code window."
                 : "새 버전 " + std::string(v) + std::string(versionParticle(v)) +
                       " 있어요. Varnel Code 창에서 [지금 업데이트]를 눌러 주세요.";
}

std::string offer(bool english, std::string_view v) {
  return english ? "Version " + std::string(v) + " is available"
                 : "새 버전 " + std::string(v) + std::string(versionParticle(v)) + " 있어요";
}

std::string waitingOffer(bool english, std::string_view v, std::int64_t busy) {
  const std::string n = std::to_string(busy);
  if (english) {
    if (busy == 0) return offer(true, v) + ". Installing shortly";
    // English needs its own singular here; the Korean text below uses the counter "개", which fits
    // any number.
    if (busy == 1) return offer(true, v) + ". It installs when the working session finishes";
    return offer(true, v) + ". It installs when the " + n + " working sessions finish";
  }
  if (busy == 0) return offer(false, v) + ". 곧 설치할게요";
  return offer(false, v) + ". 작업 중인 세션 " + n + "개가 끝나면 설치할게요";
}

std::string downloading(bool english) {
  return english ? "Downloading the new version…" : "새 버전을 받는 중…";
}

std::string downloaded(bool english, unsigned percent) {
  return downloading(english) + " " + std::to_string(percent) + "%";
}

std::string installing(bool english) {
  return english ? "Installing the new version… Varnel Code restarts shortly"
                 : "새 버전을 설치하는 중… 곧 Varnel Code가 다시 켜져요";
}

std::string failed(bool english, std::string_view error) {
  return (english ? "Couldn't install the update: " : "업데이트를 설치하지 못했어요: ") +
         std::string(error);
}

std::string question(bool english, std::string_view v, std::int64_t busy) {
  // With busy at 0 neither language adds the line about stopped work, leaving just the question
  // and the restart notice.
  const std::string n = std::to_string(busy);
  if (english) {
    std::string text = "Install version " + std::string(v) + " now?";
    if (busy == 1)
      text +=
          "\nThe work in progress in 1 working session will stop. The session reopens and "
          "continues afterward.";
    else if (busy > 1)
      text += "\nThe work in progress in " + n +
              " working sessions will stop. The sessions reopen and continue afterward.";
    return text + "\nVarnel Code and its background service restart.";
  }
  // "을(를)" spells out both forms of the object particle, so versionParticle, which yields subject
  // particles, isn't used here.
  std::string text = "새 버전 " + std::string(v) + "을(를) 지금 설치할까요?";
  if (busy > 0)
    text += "\n작업 중인 세션 " + n + "개의 진행 중인 작업이 중단돼요. 세션은 이어서 다시 열려요.";
  return text + "\nVarnel Code와 노드가 다시 켜져요.";
}

}  // namespace update_texts

std::string updateBannerScript(bool english, std::string_view version,
                               const std::optional<std::string>& progress,
                               std::optional<std::int64_t> waiting) {
  const std::string button = english ? "Update now" : "지금 업데이트";
  // Progress wins over waiting, and waiting over the plain offer. A waiting value of 0 still
  // counts as waiting, because the test is whether the optional holds a value: it gives
  // "Installing shortly" with "Install now".
  const std::string label = progress  ? *progress
                            : waiting ? update_texts::waitingOffer(english, version, *waiting)
                                      : update_texts::offer(english, version);
  const std::string shownButton = progress  ? ""
                                  : waiting ? (english ? "Install now" : "지금 설치")
                                            : button;
  // The script can run repeatedly: it looks the bar up by id, creates it and its click listener
  // just once, then sets the texts and the button's visibility on every run. Its function wrapper
  // keeps the names local, so a rerun doesn't redeclare them. The label must stay the first child
  // and the button the last, as the updates reach them by position. Creating the bar needs
  // document.body to exist. Using textContent shows any markup in a label as plain text.
  return "(() => { let bar = document.getElementById('varnel-update-banner'); if (!bar) { "
         "bar = document.createElement('div'); bar.id = 'varnel-update-banner'; "
         "bar.setAttribute('role', 'status'); bar.style.cssText = 'position:fixed;top:0;left:0;"
         "right:0;z-index:2147483647;display:flex;align-items:center;justify-content:center;"
         "gap:12px;padding:7px 16px;background:#121216;color:#F4F4F5;border-bottom:1px solid "
         "rgba(255,90,54,.45);font:13px Pretendard,\"Segoe UI\",\"Malgun Gothic\",sans-serif;"
         "box-shadow:0 8px 24px rgba(0,0,0,.45)'; const label = document.createElement('span'); "
         "const button = document.createElement('button'); button.type = 'button'; "
         "button.textContent = " +
         literal(button) +
         "; button.style.cssText = 'border:none;"
         "border-radius:999px;padding:4px 12px;background:#F4F4F5;color:#111113;font:inherit;"
         "font-weight:700;cursor:pointer'; button.addEventListener('click', () => { "
         "location.href = " +
         literal("https://varnel-update.invalid/install") +
         " }); "
         "bar.append(label, button); document.body.append(bar); } "
         "bar.firstChild.textContent = " +
         literal(label) + "; bar.lastChild.textContent = " + literal(shownButton) +
         "; bar.lastChild.style.display = " + (progress ? "'none'" : "''") + " })()";
}

}  // namespace varnel::desktop
