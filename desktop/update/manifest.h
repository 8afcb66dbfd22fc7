#pragma once
// The update manifest: a JSON document {"version", "notes", "pub_date", "platforms": {
// "linux-x86_64": {"url", "signature"}}} fetched over HTTPS. Its offer counts only when its
// version is newer than the app's, its bundle's address is https, and its signature's trusted
// comment is signed by the app's key and names that same version ("version:<v>"), this
// platform ("platform:<p>") and the bundle's file name, the last part of its address
// ("file:<name>"): so an old signed build cannot be offered as a newer one, nor another
// platform's bundle of the same version.
//
//   auto offer = judgeManifest(body, "linux-x86_64", "1.30.0", key);
//   // error: the Korean reason; nothing: no newer version; else the offer
//
// Threading contract: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/update/minisign.h"

namespace varnel::desktop {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateOffer {
  std::string version;
  std::string url;
  MinisignSignature signature;
};

base::Result<std::optional<UpdateOffer>, std::string> judgeManifest(std::string_view body,
                                                                    std::string_view platform,
                                                                    std::string_view current,
                                                                    const MinisignKey& key);

}  // namespace varnel::desktop
