/*
 * Tests the update path piece by piece: version order, signatures, manifest, bundle, download
 * percentages, the wait for sessions and the banner's texts. The inputs are built in memory:
 * `Signer` makes fresh keys and signatures, `manifest` wraps them in JSON, and `bundleOf` writes a
 * gzip-compressed tar byte by byte, so a case can hold entries that an ordinary archiver would not
 * write. Most tests run a table of cases, with `what` naming the failing one. Bundle tests work in
 * temporary folders and run small shell scripts as the installed program.
 */
#include <openssl/evp.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/temp_folder.h"
#include "desktop/update/bundle.h"
#include "desktop/update/download.h"
#include "desktop/update/manifest.h"
#include "desktop/update/minisign.h"
#include "desktop/update/session_wait.h"
#include "desktop/update/update_texts.h"
#include "desktop/update/version.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

// Whether a Hangul syllable (U+AC00 to U+D7A3, three bytes in UTF-8) is in `text`.
bool hasHangul(std::string_view text) {
  // Moving on by single bytes is enough: a continuation byte starts with the bits 10 and cannot
  // pass the test for a three-byte lead. The bound i + 2 keeps both following bytes inside the
  // text.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(text[at])); };
    if ((byte(i) & 0xF0) != 0xE0) continue;
    // For EA B0 80 this gives 0xA000 + 0xC00 + 0 = 0xAC00, the first syllable of the range.
    const unsigned code = ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    if (code >= 0xAC00 && code <= 0xD7A3) return true;
  }
  return false;
}

TEST(UpdateVersion, NumbersAndOrder) {
  using Numbers = std::array<std::uint64_t, 3>;
  // Blanks around the version, the leading "v" and everything from "-" on leave no trace in the
  // numbers.
  EXPECT_EQ(versionNumbers(" v1.31.2-beta.2+x "), (Numbers{1, 31, 2}));
  // A part that is no number counts as 0 but keeps its place, so the 3 stays third. A missing part
  // is 0 too, and a fourth is dropped.
  EXPECT_EQ(versionNumbers("1.x.3"), (Numbers{1, 0, 3}));
  EXPECT_EQ(versionNumbers("1.31"), (Numbers{1, 31, 0}));
  EXPECT_EQ(versionNumbers("1..3.4"), (Numbers{1, 0, 3}));
  // Twenty nines do not fit in 64 bits; the part becomes 0 instead of a wrapped or capped number,
  // so an absurd version does not look newer.
  EXPECT_EQ(versionNumbers("99999999999999999999.1"), (Numbers{0, 1, 0}));
  // Parts compare as numbers: 10 is above 9, though as text "1.10.0" would sort before "1.9.9".
  EXPECT_TRUE(isNewerVersion("1.10.0", "1.9.9"));
  EXPECT_FALSE(isNewerVersion("1.31", "1.31.0"));
  // The suffix plays no part in the order, so a beta equals its release and is not newer.
  EXPECT_FALSE(isNewerVersion("1.31.0-beta.2", "1.31.0"));
  EXPECT_FALSE(isNewerVersion("v1.31.0", "1.31.0"));
  EXPECT_TRUE(isNewerVersion("1.31.1", "1.31.0"));
  EXPECT_FALSE(isNewerVersion("1.29.0", "1.30.0"));
}

// A minisign key pair made with OpenSSL, and signatures as minisign writes them.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  // The same id for every Signer, so a test with two of them gets past the id comparison and fails
  // on the signature itself.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  Signer() { key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

  std::string publicKey() const {
    unsigned char raw[32];
    // In: the room in `raw`; out: the bytes written, 32 for Ed25519.
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
    // Kind, id and key in the order MinisignKey::parse cuts them: 2 + 8 + 32 = 42 bytes before
    // base64.
    return base::base64Encode("Ed" + id + std::string(reinterpret_cast<char*>(raw), 32));
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // The null digest mirrors ed25519Verifies; Ed25519 signs the message in one call.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
    unsigned char out[64];
    size_t size = sizeof out;
    EVP_DigestSign(context.get(), out, &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(out), 64);
  }
  // Writes the prehashed "ED" kind only. The global signature is made over the raw 64 bytes of the
  // file's signature followed by the comment, not over their base64, because that is what
  // `trustedBy` puts together again.
  std::string signature(std::string_view file, std::string_view trusted) const {
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(file.data(), file.size(), digest, &size, EVP_blake2b512(), nullptr);
    const std::string fileSignature = sign(std::string_view(reinterpret_cast<char*>(digest), 64));
    return "untrusted comment: signature from minisign secret key\n" +
           base::base64Encode("ED" + id + fileSignature) +
           "\ntrusted comment: " + std::string(trusted) + "\n" +
           base::base64Encode(sign(fileSignature + std::string(trusted))) + "\n";
  }
};

TEST(UpdateSignature, MinisignWithTheTrustedComment) {
  Signer signer, other;
  // The two-line form of a .pub file; the other tests pass the bare base64 line, which works
  // because parse takes the last line.
  auto key =
      MinisignKey::parse("untrusted comment: minisign public key\n" + signer.publicKey() + "\n");
  ASSERT_TRUE(key.has_value());
  // Tabs separate the pieces here, so trustedValue has to end "b.tar.gz" at a tab.
  const std::string text = signer.signature("bundle", "timestamp:1\tfile:b.tar.gz\tversion:1.31.0");
  auto signature = MinisignSignature::parse(text);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(signature->prehashed);
  EXPECT_TRUE(signature->trustedBy(*key));
  EXPECT_TRUE(signature->signs("bundle", *key));
  EXPECT_FALSE(signature->signs("bundle!", *key));
  EXPECT_EQ(signature->trustedValue("version"), "1.31.0");
  EXPECT_EQ(signature->trustedValue("file"), "b.tar.gz");
  EXPECT_EQ(signature->trustedValue("versio"), std::nullopt);
  EXPECT_TRUE(MinisignSignature::parse(base::base64Encode(text)).has_value());

  // Another key (same id), or a trusted comment changed after signing, is not trusted.
  EXPECT_FALSE(signature->trustedBy(*MinisignKey::parse(other.publicKey())));
  // Only the comment changes; the global signature still belongs to the old text, so the check
  // must fail.
  MinisignSignature changed = *signature;
  changed.trustedComment = "timestamp:1\tfile:b.tar.gz\tversion:1.99.0";
  EXPECT_FALSE(changed.trustedBy(*key));
  // The second text has the right four-line shape, but "AAAA" decodes to 3 bytes, far from the 74
  // and 64 that the signatures need.
  for (const char* bad :
       {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", "not base64!"})
    EXPECT_EQ(MinisignSignature::parse(bad).has_value(), false) << bad;
  EXPECT_FALSE(MinisignKey::parse("AAAA").has_value());
}

std::string manifest(std::string_view version, std::string_view url, const std::string& signature) {
  std::string escaped;
  // JSON strings may not hold raw line breaks or tabs, and a signature text has both. Quotes and
  // backslashes are not escaped, so callers must not pass them.
  for (char c : signature)
    escaped += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
  return R"({"version":")" + std::string(version) +
         R"(","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
         R"("platforms":{"linux-x86_64":{"url":")" +
         std::string(url) + R"(","signature":")" + escaped + R"("}}})";
}

TEST(UpdateManifest, OffersOnlyANewerSignedVersionOverHttps) {
  Signer signer;
  const MinisignKey key = *MinisignKey::parse(signer.publicKey());
  // Carries the three names that judgeManifest compares, so a case can break one and keep the rest
  // valid.
  const std::string good = signer.signature("b", "file:b\tplatform:linux-x86_64\tversion:1.31.0");
  struct Case {
    const char* what;
    std::string body;
    // Has a value whenever `error` is empty, because the loop then dereferences it; the error
    // cases leave it without one.
    std::optional<std::string> offered;  // "" : nothing offered
    std::string error;
  };
  // A manifest of the file "b" at `version`, its signed comment `comment`.
  const auto signedAs = [&](const std::string& comment, std::string_view version = "1.31.0") {
    // Signs whatever comment it is given with the right key, so a refusal comes from comparing the
    // signed values and not from the signature.
    return manifest(version, "https://u/b", signer.signature("b", comment));
  };
  // The app's version is 1.30.0 throughout. The old build shows why the signed version counts: the
  // listed 1.32.0 passes as newer, but the comment under the signature says 1.29.0. In "another
  // key" the fresh Signer has the same id, so only the signature can give it away; its comment
  // lacks a platform and a file too, but the signature is judged earlier.
  const Case cases[] = {
      {"newer and signed", manifest("1.31.0", "https://u/b", good), "1.31.0", ""},
      {"not newer", manifest("1.30.0", "https://u/b", good), "", ""},
      {"an old signed build offered as newer",
       signedAs("file:b\tplatform:linux-x86_64\tversion:1.29.0", "1.32.0"), std::nullopt,
       "서명된 버전(1.29.0)이 목록의 버전(1.32.0)과 달라요"},
      {"no version in the comment", signedAs("file:b\tplatform:linux-x86_64"), std::nullopt,
       "서명된 버전(없음)이 목록의 버전(1.31.0)과 달라요"},
      // A validly signed bundle of the same version, but for another platform or another file.
      {"another platform's bundle", signedAs("file:b\tplatform:linux-aarch64\tversion:1.31.0"),
       std::nullopt, "서명된 플랫폼(linux-aarch64)이 이 PC의 플랫폼(linux-x86_64)과 달라요"},
      {"no platform in the comment", signedAs("file:b\tversion:1.31.0"), std::nullopt,
       "서명된 플랫폼(없음)이 이 PC의 플랫폼(linux-x86_64)과 달라요"},
      {"another file", signedAs("file:c\tplatform:linux-x86_64\tversion:1.31.0"), std::nullopt,
       "서명된 파일 이름(c)이 목록의 파일 이름(b)과 달라요"},
      {"the file's name with a query", manifest("1.31.0", "https://u/dir/b?x=1", good), "1.31.0",
       ""},
      {"another key", manifest("1.31.0", "https://u/b", Signer().signature("b", "version:1.31.0")),
       std::nullopt, "업데이트 서명이 맞지 않아요"},
      {"plain http", manifest("1.31.0", "http://u/b", good), std::nullopt,
       "업데이트 파일의 주소가 HTTPS가 아니에요"},
      {"no such platform", R"({"version":"1.31.0","platforms":{}})", std::nullopt,
       "이 PC용 업데이트가 목록에 없어요 (linux-x86_64)"},
      {"not a manifest", "[]", std::nullopt, "업데이트 목록을 읽지 못했어요"},
  };
  for (const Case& c : cases) {
    auto judged = judgeManifest(c.body, kUpdatePlatform, "1.30.0", key);
    if (!c.error.empty()) {
      ASSERT_TRUE(judged.isError()) << c.what;
      // The whole sentence is compared, so a case cannot pass by being refused for a different
      // reason.
      EXPECT_EQ(judged.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(judged.isOk()) << c.what << ": " << judged.error();
    // No offer is mapped to "", the table's mark for it.
    EXPECT_EQ(judged.value() ? judged.value()->version : "", *c.offered) << c.what;
  }
}

// A tar of entries (name, type, content or link target), gzip-compressed.
struct Entry {
  std::string name;
  char type = '0';
  std::string data;  // the content, or a link's target
  int mode = 0644;
};

std::string octalField(std::uint64_t value, std::size_t size) {
  std::string text(size - 1, '0');
  // Fills the digits from the right and leaves the rest as zeros: octalField(10, 12) is
  // "00000000012" and a NUL. A value too large for the field would lose its leading digits.
  for (std::size_t i = size - 1; i-- > 0; value /= 8) text[i] = static_cast<char>('0' + value % 8);
  return text + '\0';
}

std::string bundleOf(const std::vector<Entry>& entries) {
  std::string tar;
  for (const Entry& entry : entries) {
    // Each replace below swaps a run for one of equal length, so the header stays 512 bytes and
    // the fixed tar offsets hold. Names and link targets have to fit their 100-byte fields.
    std::string header(512, '\0');
    header.replace(0, entry.name.size(), entry.name);
    header.replace(100, 8, octalField(static_cast<std::uint64_t>(entry.mode), 8));
    const bool file = entry.type == '0';
    // Links and folders have size 0: a link's target stands in the header at 157, and no content
    // blocks follow.
    header.replace(124, 12, octalField(file ? entry.data.size() : 0, 12));
    header[156] = entry.type;
    if (!file) header.replace(157, entry.data.size(), entry.data);
    header.replace(257, 6, std::string("ustar\0", 6));
    // A tar checksum is taken with its own field read as eight blanks, so the blanks go in before
    // the sum and after all other fields.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    // Six octal digits and a NUL; the eighth byte keeps its blank, the usual form of this field.
    header.replace(148, 7, octalField(sum, 7));
    tar += header;
    // Content is padded to whole blocks: 10 bytes get 502 zeros. The outer % 512 keeps content of
    // exactly 512 bytes from getting an extra block.
    if (file) tar += entry.data + std::string((512 - entry.data.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar.
  tar += std::string(1024, '\0');
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete; the resize below then cuts the unused tail.
  std::string out(deflateBound(&stream, tar.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(tar.data());
  stream.avail_in = static_cast<uInt>(tar.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(UpdateBundle, UnpacksOnlyIntoItsFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // "" : unpacked
  };
  // Link targets count from the link's own folder: "../lib/a" in bin stays inside, "../../etc"
  // leaves. In the chained cases d/up leads to the folder itself, so "d/up/.." is one level above
  // it, though read as plain text it would look like "d". With the later link first, d/up does not
  // exist yet when esc is read, so the order of entries must not matter. The link d to "." stays
  // inside, yet writing d/x through it is refused.
  const Case cases[] = {
      {"a plain bundle",
       {{"bin/", '5'},
        {"bin/varnel-desktop", '0', "#!/bin/sh\n", 0755},
        {"lib/a", '0', "x"},
        {"bin/a", '2', "../lib/a"}},
       ""},
      {"dot-dot",
       {{"../evil", '0', "x"}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: ../evil"},
      {"dot-dot inside",
       {{"bin/../../evil", '0', "x"}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: bin/../../evil"},
      {"absolute",
       {{"/tmp/evil", '0', "x"}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: /tmp/evil"},
      {"a link out",
       {{"bin/out", '2', "../../etc"}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: bin/out -> ../../etc"},
      {"an absolute link",
       {{"etc", '2', "/etc"}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: etc -> /etc"},
      {"writing through a link",
       {{"d", '2', "."}, {"d/x", '0', "x"}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: d/x"},
      {"a hard link", {{"h", '1', "lib/a"}}, "업데이트 묶음에 쓸 수 없는 종류의 항목이 있어요: h"},
      // Each link inside by itself, the chain out of the folder, in either order.
      {"chained links",
       {{"d/", '5'}, {"d/up", '2', ".."}, {"esc", '2', "d/up/.."}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: esc -> d/up/.."},
      {"chained links, the later first",
       {{"d/", '5'}, {"esc", '2', "d/up/.."}, {"d/up", '2', ".."}},
       "업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: esc -> d/up/.."},
      {"links to links inside",
       {{"lib/a", '0', "x"}, {"b", '2', "lib/a"}, {"c", '2', "b"}, {"up", '2', "."}, {"d", '2', "up/lib"}},
       ""},
  };
  for (const Case& c : cases) {
    // A new folder for every case, so files and links of one cannot affect the next.
    test_support::TempFolder folder("varnel-desktop");
    auto unpacked = unpackBundle(bundleOf(c.entries), folder.path());
    if (c.error.empty()) {
      ASSERT_TRUE(unpacked.isOk()) << c.what << ": " << unpacked.error().korean;
    } else {
      ASSERT_TRUE(unpacked.isError()) << c.what;
      EXPECT_EQ(unpacked.error().korean, c.error) << c.what;
      // The English UI shows the English text: no Korean word inside an English sentence.
      EXPECT_FALSE(hasHangul(unpacked.error().english)) << c.what;
      // The last entry is the refused one, except in "the later first"; there it is d/up, which
      // the sentence names within esc's target.
      EXPECT_NE(unpacked.error().english.find(c.entries.back().name), std::string::npos) << c.what;
    }
    // The place where "../evil" and "bin/../../evil" would have landed, beside the folder.
    EXPECT_FALSE(std::filesystem::exists(folder.path().parent_path() / "evil")) << c.what;
  }
  test_support::TempFolder folder("varnel-desktop");
  EXPECT_TRUE(unpackBundle("not gzip", folder.path()).isError());
}

TEST(UpdateBundle, InstallSwitchesTheCurrentLink) {
  test_support::TempFolder folder("varnel-desktop");
  // Does not exist yet: the first install has to create it.
  const auto prefix = folder.path() / "varnel-code";
  // A script with nothing but its first line ends with 0 whatever its arguments, so it passes the
  // self-check.
  auto first = installBundle(prefix, "1.31.0",
                             bundleOf({{"bin/varnel-desktop", '0', "#!/bin/sh\n", 0755}}));
  ASSERT_TRUE(first.isOk()) << first.error().korean;
  // The path returned goes through `current`, not through the version's folder.
  EXPECT_EQ(first.value(), prefix / "current" / "bin" / "varnel-desktop");
  // The link holds a relative name.
  EXPECT_EQ(std::filesystem::read_symlink(prefix / "current"), "1.31.0");
  auto second = installBundle(prefix, "1.32.0",
                              bundleOf({{"bin/varnel-desktop", '0', "#!/bin/sh\n", 0755}}));
  ASSERT_TRUE(second.isOk());
  EXPECT_EQ(std::filesystem::read_symlink(prefix / "current"), "1.32.0");
  // Without the program, or with a bad entry, nothing is switched and nothing is left.
  EXPECT_EQ(installBundle(prefix, "1.33.0", bundleOf({{"x", '0', "x"}})).error(),
            (TwoLanguageText{"업데이트 묶음에 bin/varnel-desktop이 없어요",
                             "The update bundle has no bin/varnel-desktop"}));
  EXPECT_TRUE(installBundle(prefix, "1.33.0", bundleOf({{"../x", '0', "x"}})).isError());
  // As a folder name ".." would be the prefix's own parent, so it must not be taken for a version.
  EXPECT_TRUE(
      installBundle(prefix, "..", bundleOf({{"bin/varnel-desktop", '0', "x", 0755}})).isError());
  EXPECT_EQ(std::filesystem::read_symlink(prefix / "current"), "1.32.0");
  // Counting all entries also finds a temporary folder or link left by the refused installs, which
  // a look at the version folders alone would miss.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(prefix)) ++entries;
  EXPECT_EQ(entries, 3u);  // 1.31.0, 1.32.0, current
}

// The install's way back when the switched-to program cannot be started after all: `current`
// names the version it named before, or none when there was none, and no temporary link stays.
TEST(UpdateBundle, TheWayBackNamesThePreviousVersionOrNone) {
  test_support::TempFolder folder("varnel-desktop");
  const auto prefix = folder.path() / "varnel-code";
  // The second install leaves `current` on 1.32.0, so the step back to 1.31.0 below is a real
  // change.
  for (const char* version : {"1.31.0", "1.32.0"})
    ASSERT_TRUE(installBundle(prefix, version, bundleOf({{"bin/varnel-desktop", '0', "#!/bin/sh\n", 0755}}))
                    .isOk());
  // A directory is listed in no fixed order, so the names are sorted before they are compared as a
  // whole list.
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(prefix)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(pointCurrentAt(prefix, "1.31.0").isOk());
  EXPECT_EQ(std::filesystem::read_symlink(prefix / "current"), "1.31.0");
  EXPECT_EQ(left(), (std::vector<std::string>{"1.31.0", "1.32.0", "current"}));
  // The second round finds no `current`; removing what is already gone must count as success.
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again == 0 ? "current named a version" : "no current");
    ASSERT_TRUE(pointCurrentAt(prefix, "").isOk());
    // symlink_status looks at the link itself. A plain exists would follow it and call a dangling
    // link absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(prefix / "current")));
    EXPECT_EQ(left(), (std::vector<std::string>{"1.31.0", "1.32.0"}));
  }
  // A prefix it cannot write: the failure says so and nothing is left behind.
  auto failed = pointCurrentAt(folder.path() / "missing", "1.31.0");
  // The prefix is missing, and pointing must not create it, unlike an install.
  ASSERT_TRUE(failed.isError());
  EXPECT_TRUE(hasHangul(failed.error().korean));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

// The installed program is run with "--self-check" before `current` names it: a program
// that cannot be run, or that ends with a failure, leaves `current` and the folders as they
// were.
TEST(UpdateBundle, InstallSwitchesOnlyToAProgramThatStarts) {
  struct Case {
    const char* what;
    std::string program;
    bool switches;
  };
  // The fourth and fifth scripts are opposites: one ends with 0 only without the argument, the
  // other only with it, so together they show that "--self-check" is really passed. The missing
  // interpreter makes the start itself fail, although the file exists and is executable.
  const Case cases[] = {
      {"no executable format", "not a program\n", false},
      {"a missing interpreter", "#!/nonexistent/varnel-sh\n", false},
      {"ends at once with a failure", "#!/bin/sh\nexit 3\n", false},
      {"a check that is not asked for", "#!/bin/sh\n[ \"$1\" != --self-check ]\n", false},
      {"starts", "#!/bin/sh\n[ \"$1\" = --self-check ]\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder folder("varnel-desktop");
    const auto prefix = folder.path() / "varnel-code";
    // Gives `current` a version to keep when the second install fails.
    ASSERT_TRUE(installBundle(prefix, "1.31.0",
                              bundleOf({{"bin/varnel-desktop", '0', "#!/bin/sh\n", 0755}}))
                    .isOk());
    auto installed =
        installBundle(prefix, "1.32.0", bundleOf({{"bin/varnel-desktop", '0', c.program, 0755}}));
    // Result, link and folder have to agree: a refused version is neither named by `current` nor
    // left on disk.
    EXPECT_EQ(installed.isOk(), c.switches);
    EXPECT_EQ(std::filesystem::read_symlink(prefix / "current"), c.switches ? "1.32.0" : "1.31.0");
    EXPECT_EQ(std::filesystem::exists(prefix / "1.32.0"), c.switches);
    // A success has no error to read, so the checks of the sentences are for failures only.
    if (installed.isOk()) continue;
    EXPECT_TRUE(hasHangul(installed.error().korean));
    EXPECT_NE(installed.error().english.find("new version"), std::string::npos)
        << installed.error().english;
  }
}

TEST(UpdateDownload, PercentStepsOfFive) {
  // 1000 bytes in chunks of 30: 6, 12, 18, ... (each at least 5 above the last shown).
  std::vector<unsigned> shown;
  unsigned last = 0;
  for (std::uint64_t received = 30; received <= 1000; received += 30)
    if (auto percent = nextPercent(received, 1000, last)) shown.push_back(last = *percent);
  EXPECT_EQ(std::vector<unsigned>(shown.begin(), shown.begin() + 4),
            (std::vector<unsigned>{6, 12, 18, 24}));
  EXPECT_EQ(nextPercent(500, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(nextPercent(500, 0, 0), std::nullopt);
  // 4% is less than 5 above the starting 0, so even the first percentage waits.
  EXPECT_EQ(nextPercent(40, 1000, 0), std::nullopt);
}

TEST(UpdateSessionWait, PollsUntilTheSessionsAreIdle) {
  using Step = SessionWait::Step;
  using Outcome = SessionWait::Outcome;
  struct Case {
    const char* what;
    // Goes to `start` and has no outcome of its own; `outcomes` has one entry per poll.
    std::optional<std::int64_t> first;
    std::vector<std::optional<std::int64_t>> polls;
    std::vector<Outcome> outcomes;
  };
  const std::optional<std::int64_t> none;
  // In the first case the 1 resets the zero streak, so two more zeros are needed. With a first
  // count of 3 it takes three missing polls to install, without one only two, since the request's
  // own lack counts. In the last case the missing count shows the remembered 0 but clears the
  // streak, so the zeros start again from one.
  const Case cases[] = {
      {"2, 0, 1, 0, 0",
       2,
       {0, 1, 0, 0},
       {{Step::Show, 0}, {Step::Show, 1}, {Step::Show, 0}, {Step::Install}}},
      {"no count three times, the request's own the first",
       none,
       {none, none},
       {{Step::Show, 0}, {Step::Install}}},
      {"the last count shown while none comes",
       3,
       {none, none, none},
       {{Step::Show, 3}, {Step::Show, 3}, {Step::Install}}},
      {"a count in between starts the failures again",
       none,
       {none, 1, none, none, none},
       {{Step::Show, 0}, {Step::Show, 1}, {Step::Show, 1}, {Step::Show, 1}, {Step::Install}}},
      {"a missing count breaks the zero streak",
       1,
       {0, none, 0, 0},
       {{Step::Show, 0}, {Step::Show, 0}, {Step::Show, 0}, {Step::Install}}},
  };
  for (const Case& c : cases) {
    SessionWait wait = SessionWait::start(c.first);
    std::vector<Outcome> outcomes;
    for (const auto& poll : c.polls) outcomes.push_back(wait.step(poll));
    // Outcomes compare with their `shown` too, so an Install has to carry the default 0.
    EXPECT_EQ(outcomes, c.outcomes) << c.what;
  }
}

TEST(UpdateTexts, ParticleBannerAndQuestion) {
  // The particle follows the last digit as read in Korean: 2 ends in a vowel and takes "가", while
  // 0 and 1 end in a consonant and take "이". Without a digit at the end the expected form is "이".
  EXPECT_EQ(versionParticle("1.31.2"), "가");
  EXPECT_EQ(versionParticle("1.30.0"), "이");
  EXPECT_EQ(versionParticle("beta"), "이");
  EXPECT_EQ(versionParticle("2.0-rc1"), "이");
  EXPECT_EQ(update_texts::offer(false, "1.31.2"), "새 버전 1.31.2가 있어요");
  EXPECT_EQ(update_texts::trayItem(true, "1.31.0"), "Version 1.31.0 is available (open to update)");
  // 0, 1 and 2 cover the three English wordings: none working, the singular, and the plural with
  // its number.
  EXPECT_EQ(update_texts::waitingOffer(true, "1.31.0", 0),
            "Version 1.31.0 is available. Installing shortly");
  EXPECT_EQ(update_texts::waitingOffer(true, "1.31.0", 1),
            "Version 1.31.0 is available. It installs when the working session finishes");
  EXPECT_EQ(update_texts::waitingOffer(true, "1.31.0", 2),
            "Version 1.31.0 is available. It installs when the 2 working sessions finish");
  EXPECT_EQ(update_texts::waitingOffer(false, "1.30.0", 2),
            "새 버전 1.30.0이 있어요. 작업 중인 세션 2개가 끝나면 설치할게요");
  EXPECT_EQ(update_texts::question(true, "1.31.0", 1),
            "Install version 1.31.0 now?\nThe work in progress in 1 working session will stop. "
            "The session reopens and continues afterward.\nVarnel Code and its background service "
            "restart.");
  // A text with quotes cannot break the banner's script.
  const std::string script = updateBannerScript(true, "1.31.0\"'", std::nullopt, std::nullopt);
  // The double quote arrives as \" and so does not end the script's string; the apostrophe needs
  // no escape between double quotes.
  EXPECT_NE(script.find(R"(bar.firstChild.textContent = "Version 1.31.0\"' is available")"),
            std::string::npos);
  EXPECT_NE(updateBannerScript(true, "1.31.0", std::nullopt, 2).find(R"("Install now")"),
            std::string::npos);
  // A progress text hides the banner's last child, even when a session count is passed along with
  // it.
  EXPECT_NE(updateBannerScript(true, "1.31.0", "Downloading the new version… 5%", 2)
                .find("bar.lastChild.style.display = 'none'"),
            std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
