/*
 * Checks how a downloaded file is verified against its manifest and a public key. Each case starts
 * from values made with the test key and spoils one or more of them; the error that comes back
 * shows which check spoke first: checksum, then size, then signature.
 */
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "update-server/sign.hpp"
#include "update/update.hpp"

namespace zm::update {
namespace {

std::string upper(std::string s) {
  // The cast matters: toupper has undefined behaviour for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The signature cases below rest on this match: if the built-in key belonged to another private
// key, the good manifest would be refused too.
TEST(Verify, TheDefaultBuildTrustsTheTestKey) {
  EXPECT_EQ(*updatesim::PublicKeyBase64(testing::TestKey()), SigningKey());
}

TEST(Verify, ChecksumSizeAndSignatureInThatOrder) {
  const std::string file =
      "\x7f"
      "ELF новая версия";
  // Signatures are made over these 32 raw bytes, not over the hex text or the file; one case signs
  // the file itself and must be refused.
  const std::string digest = testing::Sha256(file);
  const std::string good = Base64Encode(*updatesim::Sign(testing::TestKey(), digest));
  const std::string key(SigningKey());
  auto manifest = [&](std::string sum, int64_t size, std::string sig) {
    return Manifest{
        .Version = "1.6.0", .URL = "u", .Size = size, .SHA256 = std::move(sum), .Signature = std::move(sig)};
  };
  // The size is in bytes, not letters, and the file holds multi-byte text.
  const int64_t n = static_cast<int64_t>(file.size());
  struct Case {
    const char* name;
    Manifest m;
    std::string key;
    std::string want;  // "" for success
  } cases[] = {
      {"good", manifest(HexEncode(digest), n, good), key, ""},
      {"upper-case checksum", manifest(upper(HexEncode(digest)), n, good), key, ""},
      {"size 0 is not checked", manifest(HexEncode(digest), 0, good), key, ""},
      {"other file's checksum", manifest(HexEncode(testing::Sha256("x")), n, good), key,
       "контрольная сумма обновления не совпадает"},
      {"checksum before size", manifest(HexEncode(testing::Sha256("x")), n + 1, ""), key,
       "контрольная сумма обновления не совпадает"},
      {"size off by one", manifest(HexEncode(digest), n + 1, good), key, "размер обновления не совпадает"},
      {"no signature", manifest(HexEncode(digest), n, ""), key, "обновление не подписано"},
      {"63 bytes", manifest(HexEncode(digest), n, Base64Encode(Base64Decode(good)->substr(0, 63))), key,
       "подпись обновления повреждена"},
      {"not Base64", manifest(HexEncode(digest), n, "подпись"), key, "подпись обновления повреждена"},
      {"another key", manifest(HexEncode(digest), n, Base64Encode(*updatesim::Sign(updatesim::NewKeyPEM(), digest))),
       key, "подпись обновления неверна"},
      {"over the file, not the digest",
       manifest(HexEncode(digest), n, Base64Encode(*updatesim::Sign(testing::TestKey(), file))), key,
       "подпись обновления неверна"},
      {"broken built-in key", manifest(HexEncode(digest), n, good), "AAAA", "встроенный ключ подписи повреждён"},
  };
  // The key is passed in, so a case can try a broken one without another build. Messages are
  // compared whole, not by prefix.
  for (const auto& c : cases) {
    auto r = Verify(file, c.m, c.key);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zm::update
