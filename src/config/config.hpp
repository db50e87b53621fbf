// The one configuration of the program, persisted as config.json in the
// settings folder and shared by every component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zm::platform {
class SecretBox;
}

namespace zm::config {

// A printer's label settings. Members start at zero, as a profile read from
// the file does; DefaultProfile gives the built-in values.
struct Profile {
  std::string Language;
  int DPI = 0;
  int Darkness = 0;
  int Speed = 0;
  double GapMm = 0;
  int Direction = 0;
  double OffsetXMm = 0;
  double OffsetYMm = 0;
  double LabelWidthMm = 0;
  double LabelHeightMm = 0;
  bool CompressLarge = false;

  Profile Normalize() const;
  // Offsets in printer dots, halves away from zero.
  std::pair<int, int> OffsetDots() const;
  bool operator==(const Profile&) const = default;
};

// The built-in default profile.
Profile DefaultProfile();

struct NetworkPrinter {
  std::string Key, Name, Host;
  int Port = 0;
  bool operator==(const NetworkPrinter&) const = default;
};

struct Scale {
  std::string Key, Name, Model, Driver, Kind, Host;
  int Port = 0;
  std::string Serial, Line;
  bool operator==(const Scale&) const = default;
};

struct RevokedLink {
  std::string CompanyName, At;
  bool operator==(const RevokedLink&) const = default;
};

struct CryptoProTrust {
  std::vector<std::string> Added;
  bool Decided = false;
  bool Declined = false;
  bool empty() const { return Added.empty() && !Decided && !Declined; }
  bool operator==(const CryptoProTrust&) const = default;
};

// Lists that the file tells apart as null and empty.
using KeyList = std::optional<std::vector<std::string>>;

// Every persisted field, in file order.
struct Data {
  std::string Server, DeviceID, DeviceName, SecretToken, CompanyName, CompanyINN;
  int64_t CompanyID = 0;
  std::string LinkedBy;
  std::optional<RevokedLink> Revoked;
  int PollSeconds = 0;
  int UIPort = 0;
  std::string UIToken, ManifestURL;
  bool Autostart = false;
  bool ShortcutOffered = false;
  KeyList Hidden, Included;
  std::map<std::string, Profile> Profiles;
  std::optional<std::vector<NetworkPrinter>> Network;
  std::optional<std::vector<Scale>> Scales;
  CryptoProTrust CryptoPro;
  bool StationLAN = false;
  int StationLANPort = 0;
  std::vector<std::string> ExtraOrigins;
  std::string DevServer;
};

// The cabinet binding, always read as one piece.
struct Binding {
  std::string Server, DeviceID, SecretToken;
};

// A profile as the file and the APIs write it, and its reading.
json::Value ToJSON(const Profile& p);
Result<void> Read(const json::Value& v, Profile& p);

// The file form of Data; the secret is written as given.
std::string Encode(const Data& d);
Result<Data> DecodeData(std::string_view text);

// every occurrence of key removed; appended once when on; sorted.
KeyList toggle(const KeyList& list, const std::string& key, bool on);

struct Environment {
  std::shared_ptr<platform::SecretBox> secrets;
  std::string hostName;  // "" when it cannot be read
};

class Config {
 public:
  Config(std::filesystem::path path, Environment env);

  // The settings folder, created when missing.
  static Result<std::filesystem::path> Dir();
  static Result<std::unique_ptr<Config>> Load(Environment env);
  static Result<std::unique_ptr<Config>> LoadFrom(const std::filesystem::path& path, Environment env);

  Result<void> Save();
  // Told of every failed save (the file on the disk stays as it was).
  void OnSaveFailed(std::function<void(const Error&)> fn);
  const std::filesystem::path& Path() const { return path_; }

  // A consistent copy of every field.
  Data Snapshot() const;
  // Reads or changes fields under the lock; the callback must not call Save.
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard lk(mu_);
    return f(static_cast<const Data&>(d_));
  }
  template <class F>
  auto Update(F&& f) {
    std::lock_guard lk(mu_);
    return f(d_);
  }

  // Binding.
  bool Connected() const;
  // Why the stored device secret could not be opened (its protection key is
  // missing or another), or nothing. Such a secret stays in the file as it
  // was, and the computer counts as not linked until it opens.
  std::optional<std::string> SecretLocked() const;
  // Why a secret in the file is not used because other users could have
  // changed the file or its folder, or nothing. It stays in the file; a new
  // link replaces it.
  std::optional<std::string> SecretUnsafe() const;
  // Tries such a secret again; true when it opened now.
  bool ReopenSecret();
  Binding CurrentBinding() const;
  Result<void> Bind(std::string server, std::string deviceID, std::string secret, std::string companyName,
                    std::string companyINN, int64_t companyID, std::string linkedBy);
  Result<void> Unbind(std::optional<RevokedLink> revoked);
  // Told after every Bind and Unbind, also when saving failed (the binding
  // in use changed all the same); never under the lock.
  void OnBindingChanged(std::function<void()> fn);
  // A fresh page token, saved; when it cannot be saved the old one stays.
  Result<void> RotateUIToken();

  // Printers.
  Profile ProfileFor(const std::string& key, const Profile& fallback) const;
  bool IsHidden(const std::string& key) const;
  bool IsIncluded(const std::string& key) const;
  Result<NetworkPrinter> AddNetwork(std::string name, std::string host, int port);
  bool RemoveNetwork(const std::string& key);

  // Scales.
  Result<Scale> AddScale(Scale s);
  bool RemoveScale(const std::string& key);
  std::vector<Scale> ScaleList() const;
  std::optional<Scale> ScaleByKey(const std::string& key) const;
  bool SetScaleLine(const std::string& key, const std::string& line);

  // Station and CryptoPro.
  Result<void> SetStationLAN(bool on);
  bool StationLANEnabled() const;
  std::pair<std::vector<std::string>, bool> CryptoProSites() const;
  Result<void> SetCryptoProSites(std::vector<std::string> sites, bool decided, bool declined);
  bool CryptoProDeclined() const;

 private:
  bool fillDefaults();
  Result<void> write();
  // Saves a changed binding and tells those who follow it.
  Result<void> bindingSaved();

  // A secret as the file holds it, and why it is not used.
  struct Locked {
    std::string stored, reason;
    bool unsafe = false;  // read from a file others could change
  };

  mutable std::mutex mu_;
  std::filesystem::path path_;
  Environment env_;
  Data d_;
  std::optional<Locked> locked_;
  std::function<void(const Error&)> saveFailed_;
  std::vector<std::function<void()>> bindingChanged_;
};

// The update manifest address used when the file names none.
std::string DefaultManifestURL();

}  // namespace zm::config
