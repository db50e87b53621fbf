// The device secret is sealed with AES-256-GCM under a per-user key kept
// outside the settings folder, readable by its owner only.
#include "platform/secret_box.hpp"

#include <mutex>

#include <openssl/evp.h>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zm::platform {
namespace {

// Marks a value as sealed. If it changed, values stored earlier would be taken for plain text and
// returned as they are.
constexpr std::string_view kPrefix = "zmsealed1:";
// Authenticated together with the secret but not stored: open must pass the same bytes, so
// changing them makes every earlier sealed value fail.
constexpr std::string_view kAad = "ZenvirMostin device secret";
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

// Frees the context on every return path. The allocation may fail, so users test p before the
// first call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The result is the prefix and the Base64 of nonce, ciphertext and tag. A 5-byte secret gives 12 +
// 5 + 16 = 33 bytes before encoding.
Result<std::string> seal(const std::string& key, std::string_view plain) {
  // Drawn anew for each call, since GCM loses its protection when a nonce repeats under one key.
  std::string nonce = RandomBytes(kNonceSize);
  std::string out(plain.size(), '\0');
  std::string tag(kTagSize, '\0');
  CipherCtx c;
  int len = 0;
  // The order matters: key and nonce, the associated data (null output), the text, the final step,
  // and only then can the tag be read. GCM ciphertext is as long as its input, so out needs no
  // room for padding.
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, bytes(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(c.p, bytes(out), &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, bytes(out) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return Fail("не удалось защитить секрет устройства");
  return std::string(kPrefix) + Base64Encode(nonce + out + tag);
}

// The caller must have checked the prefix, as Unprotect does; it is cut off by length alone.
Result<std::string> open(const std::string& key, std::string_view stored) {
  auto raw = Base64Decode(stored.substr(kPrefix.size()));
  const Error broken("защищённый секрет устройства не открывается этим ключом защиты");
  // Keeps the subtraction for body from wrapping below zero. Exactly 28 bytes is valid and stands
  // for an empty secret.
  if (!raw || raw->size() < kNonceSize + kTagSize) return Fail(broken);
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string out(body.size(), '\0');
  CipherCtx c;
  int len = 0;
  // The tag has to be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so out is returned only afterwards.
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.p, nullptr, &len, bytes(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(c.p, bytes(out), &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, bytes(out) + len, &len) != 1)
    return Fail(broken);
  return out;
}

class FileKeyBox : public SecretBox {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    auto key = loadKey(true);
    if (!key) return Fail(key.error());
    return seal(*key, plain);
  }

  Result<std::string> Unprotect(std::string_view stored) override {
    // A value without the prefix passes through unchanged and needs no key.
    if (!IsProtected(stored)) return std::string(stored);
    auto key = loadKey(false);
    if (!key) return Fail(key.error());
    return open(*key, stored);
  }

  bool IsProtected(std::string_view stored) const override { return stored.starts_with(kPrefix); }

 private:
  // Read anew each time, never kept: a key that comes back (or is replaced)
  // while the program runs counts at once.
  Result<std::string> loadKey(bool create) {
    // Held over both reading and creating, so two threads sealing for the first time cannot each
    // make a key and overwrite the other's.
    std::lock_guard lk(mu_);
    auto base = PrivateDataDir();
    if (!base) return Fail(base.error());
    auto dir = *base / "Zenvir Mostin";
    auto path = dir / "device.key";
    auto read = ReadFile(path);
    if (read && read->size() == kKeySize) return *read;
    // A key of the wrong size is reported, not replaced: a new one could not open what was sealed
    // before.
    if (read) return Fail(Errorf("ключ защиты секрета {} повреждён", path.string()));
    if (!read.error().Is(ErrNotExist)) return Fail(Errorf("ключ защиты секрета не читается: {}", read.error()));
    // Made only to seal a secret: a missing key may come back for one sealed before.
    if (!create) return Fail(Errorf("нет ключа защиты секрета {}", path.string()));
    if (auto r = MakeDirs(dir); !r) return Fail(Wrap("ключ защиты секрета", r.error()));
    std::string key = RandomBytes(kKeySize);
    if (auto r = WriteFileOwnerOnly(path, key); !r) return Fail(Wrap("ключ защиты секрета", r.error()));
    return key;
  }

  std::mutex mu_;
};

}  // namespace

// Callers share one box and with it the one mutex that guards the key file.
std::shared_ptr<SecretBox> UserSecretBox() {
  static auto box = std::make_shared<FileKeyBox>();
  return box;
}

}  // namespace zm::platform
