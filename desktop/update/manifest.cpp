/*
 * Turns a fetched manifest into an offer, nothing, or a Korean reason. Until the signature is
 * checked, the manifest's fields are mere claims; after it, version, platform and file name must
 * equal their signed counterparts. The bundle's bytes are not looked at here: the offer carries
 * the signature with which a caller can check them.
 */
#include "desktop/update/manifest.h"

#include "base/json/wire_json.h"
#include "desktop/update/version.h"

namespace varnel::desktop {

namespace {

// The last part of an address's path: what the release signed as the file.
std::string fileNameOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

base::Result<std::optional<UpdateOffer>, std::string> judgeManifest(std::string_view body,
                                                                    std::string_view platform,
                                                                    std::string_view current,
                                                                    const MinisignKey& key) {
  auto parsed = base::WireJSON::parse(body);
  // These pointers lead into `parsed`, which has to live until the offer is built.
  const base::WireJSON* version = parsed.isOk() ? parsed.value()["version"] : nullptr;
  const base::WireJSON* platforms = parsed.isOk() ? parsed.value()["platforms"] : nullptr;
  if (!version || !version->isString() || !platforms || !platforms->isObject())
    return std::string("업데이트 목록을 읽지 못했어요");
  const std::string& offered = *version->stringValue();
  // Returns before the platform's entry is read, so an up-to-date app sees no error about a
  // missing entry or a bad signature.
  if (!isNewerVersion(offered, current)) return std::optional<UpdateOffer>();
  const base::WireJSON* entry = (*platforms)[platform];
  const base::WireJSON* url = entry ? (*entry)["url"] : nullptr;
  const base::WireJSON* signature = entry ? (*entry)["signature"] : nullptr;
  if (!url || !url->isString() || !signature || !signature->isString())
    return "이 PC용 업데이트가 목록에 없어요 (" + std::string(platform) + ")";
  if (!url->stringValue()->starts_with("https://"))
    return std::string("업데이트 파일의 주소가 HTTPS가 아니에요");
  auto read = MinisignSignature::parse(*signature->stringValue());
  if (!read) return std::string("업데이트 서명을 읽지 못했어요");
  // trustedValue does no checking itself; the comparisons below mean something only after this
  // line.
  if (!read->trustedBy(key)) return std::string("업데이트 서명이 맞지 않아요");
  const auto signedVersion = read->trustedValue("version");
  // A missing value is an empty optional and unequal to any string, so it is refused like a wrong
  // one.
  if (signedVersion != offered)
    return "서명된 버전(" + signedVersion.value_or("없음") + ")이 목록의 버전(" + offered +
           ")과 달라요";
  // A bundle signed for another platform, or another file of the release, is no offer of
  // this one even with the same version.
  const auto signedPlatform = read->trustedValue("platform");
  if (signedPlatform != platform)
    return "서명된 플랫폼(" + signedPlatform.value_or("없음") + ")이 이 PC의 플랫폼(" +
           std::string(platform) + ")과 달라요";
  const std::string listedFile = fileNameOf(*url->stringValue());
  const auto signedFile = read->trustedValue("file");
  if (signedFile != listedFile)
    return "서명된 파일 이름(" + signedFile.value_or("없음") + ")이 목록의 파일 이름(" + listedFile +
           ")과 달라요";
  return std::optional<UpdateOffer>(UpdateOffer{offered, *url->stringValue(), std::move(*read)});
}

}  // namespace varnel::desktop
