// The device secret is sealed with the system's data protection for the
// current Windows user (DPAPI): the key is the user's logon secret, so
// config.json alone, copied to another user or computer, does not reveal it.
#include "platform/secret_box.hpp"

#include <windows.h>

#include <dpapi.h>

#include "core/encoding.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/dpapi.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {
namespace {

constexpr std::string_view kPrefix = "zmdpapi1:";
// Binds the sealed value to this use: another program of the same user that
// unseals everything it finds does not get it by accident.
constexpr std::string_view kEntropy = "ZenvirMostin device secret";

DATA_BLOB blobOf(std::string_view s) {
  return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// What the system handed back, given back to it.
std::string taken(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

}  // namespace

namespace windows_impl {

Result<std::string> Seal(std::string_view plain, std::string_view entropy) {
  DATA_BLOB in = blobOf(plain), salt = blobOf(entropy), out{};
  if (!::CryptProtectData(&in, L"Зенвир Мостин", &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Fail(Errorf("не удалось защитить секрет устройства: {}", SystemReason(winCode(::GetLastError()))));
  return std::string(kPrefix) + Base64Encode(taken(out));
}

Result<std::string> Unseal(std::string_view stored, std::string_view entropy) {
  auto raw = Base64Decode(stored.substr(kPrefix.size()));
  if (!raw) return Fail("защищённый секрет устройства в config.json повреждён");
  DATA_BLOB in = blobOf(*raw), salt = blobOf(entropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Fail(Errorf("защищённый секрет устройства не открывается этому пользователю Windows: его защитили под "
                       "другим пользователем или на другом компьютере ({})",
                       SystemReason(winCode(::GetLastError()))));
  return taken(out);
}

}  // namespace windows_impl

namespace {

class DpapiBox final : public SecretBox {
 public:
  Result<std::string> Protect(std::string_view plain) override { return windows_impl::Seal(plain, kEntropy); }
  Result<std::string> Unprotect(std::string_view stored) override {
    if (!IsProtected(stored)) return std::string(stored);
    return windows_impl::Unseal(stored, kEntropy);
  }
  bool IsProtected(std::string_view stored) const override { return stored.starts_with(kPrefix); }
};

}  // namespace

std::shared_ptr<SecretBox> UserSecretBox() {
  static auto box = std::make_shared<DpapiBox>();
  return box;
}

}  // namespace zm::platform
