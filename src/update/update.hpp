// Keeping the program up to date: the manifest on the update server, the
// version rule, the download with its size, checksum and signature checks,
// and the replacement of the program file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"
#include "update/version.hpp"

namespace zm::update {

struct Manifest {
  std::string Version;
  std::string URL;
  int64_t Size = 0;  // checked only when above 0
  std::string SHA256;
  std::string Signature;  // Base64 of the Ed25519 signature of the 32-byte digest
  std::string MinVersion;
  std::string Date;
  std::vector<std::string> Notes;
};
Result<void> Read(const json::Value& v, Manifest& m);
// The manifest's text read, with the fields an update cannot do without.
Result<Manifest> DecodeManifest(std::string_view body);

inline constexpr size_t kMaxManifest = 1u << 20;
inline constexpr size_t kMaxDownload = 200u << 20;
inline constexpr auto kHTTPTimeout = std::chrono::seconds(60);

// The public half of the key that signs updates, 44 characters of Base64.
std::string_view SigningKey();

// Tested by identity: the program file is not where the program started from.
inline const Error ErrMoved = Error::Sentinel("файл программы перенесли или переименовали после запуска");
// Tested by identity: this user may not replace the program file (a system
// package installed it); updates come through the package manager.
inline const Error ErrNotReplaceable = Error::Sentinel("нет права заменить файл программы");

boost::asio::awaitable<Result<Manifest>> Fetch(ScopePtr scope, std::shared_ptr<net::HTTPClient> http,
                                               std::string manifestURL, NowFunc now = WallNow);

// The 32 digest bytes against a Base64 signature and a Base64 public key.
Result<void> VerifySignature(std::string_view digest, std::string_view signature, std::string_view key);
// Checksum, size, then signature, in that order.
Result<void> Verify(std::string_view bytes, const Manifest& m, std::string_view key = SigningKey());

// The manifest's file, verified.
boost::asio::awaitable<Result<std::string>> Download(ScopePtr scope, std::shared_ptr<net::HTTPClient> http, Manifest m,
                                                     std::string key = std::string(SigningKey()));

// ErrMoved or ErrNotReplaceable when the file at path may not be replaced.
Result<void> CheckProgramFile(const std::filesystem::path& path);
// Puts bytes in place of the program file at path, keeping the old one as path + ".old".
Result<void> applyTo(const std::filesystem::path& path, std::string_view bytes);
// applyTo the running program's file.
Result<void> Apply(std::string_view bytes);
// Starts the program file anew with "--restarted" in place of this process;
// returns only when that failed.
Result<void> Restart();
// Removes the copy the last update left beside the program file.
void CleanupOld();

}  // namespace zm::update
