// The station's self-signed certificate: made once, kept in the settings
// folder, replaced only when its files are missing or unreadable, so the
// fingerprint the cabinet knows stays valid across restarts.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "lan/station.hpp"

namespace zm::lan {

inline constexpr char kCertFile[] = "station-lan-cert.pem";
inline constexpr char kKeyFile[] = "station-lan-key.pem";
inline constexpr char kCertName[] = "Зенвир Мостин, станция на ТСД";

struct LoadedCert {
  std::string Fingerprint;
  Certificate Cert;
};

Result<LoadedCert> LoadOrCreateCert(const std::filesystem::path& folder);
// SHA-256 of the first certificate's DER, 64 lower-case hex digits.
Result<std::string> Fingerprint(const std::string& certPEM);

}  // namespace zm::lan
