/*
 * Keeps the settings in memory behind one mutex and writes them to config.json. LoadFrom reads the
 * file, unseals the device secret and fills the gaps; from then on the secret is open in d_ and
 * sealed only in the copy that write encodes. A secret that could not be used waits in locked_ and
 * is written back unchanged until Bind, Unbind or a successful ReopenSecret drops it. Bind and
 * Unbind save and then run the binding callbacks, while adding or removing printers and scales
 * changes memory only and leaves Save to the caller.
 */
#include "config/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/secret_box.hpp"

#ifndef ZM_MANIFEST_URL
#define ZM_MANIFEST_URL "https://update.example.invalid/apps/zenvir-mostin.json"
#endif

namespace zm::config {
namespace fs = std::filesystem;

std::string DefaultManifestURL() { return ZM_MANIFEST_URL; }

namespace {

std::string trim(const std::string& s) {
  constexpr const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Changes ASCII letters only, whatever the locale: com3 becomes COM3, and the bytes of other UTF-8
// letters stay as they are.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Replaces the entry with the same key in place, or appends it.
template <class T>
void upsert(std::optional<std::vector<T>>& list, const T& item) {
  if (!list) list.emplace();
  auto it = std::find_if(list->begin(), list->end(), [&](const T& x) { return x.Key == item.Key; });
  if (it != list->end()) *it = item;
  else list->push_back(item);
}

template <class T>
bool removeFirst(std::optional<std::vector<T>>& list, const std::string& key) {
  if (!list) return false;
  auto it = std::find_if(list->begin(), list->end(), [&](const T& x) { return x.Key == key; });
  if (it == list->end()) return false;
  list->erase(it);
  return true;
}

// Why a secret read from the file cannot be trusted: its folder or the file
// itself is open to other users.
std::optional<std::string> othersCanChange(const fs::path& path) {
  // The folder matters as much as the file: whoever can write to it can put another file in place
  // of this one. A bare file name has no parent path, so the current folder is checked.
  if (auto r = platform::OthersCanChange(path.has_parent_path() ? path.parent_path() : fs::path("."))) return r;
  return platform::OthersCanChange(path);
}

bool contains(const KeyList& list, const std::string& key) {
  return list && std::find(list->begin(), list->end(), key) != list->end();
}

}  // namespace

// Drops every copy of key, adds one back when on, and sorts, so the order does not depend on the
// clicks. Turning b off in {a, b} leaves {a}; turning a off after that gives an unset list, not an
// empty one.
KeyList toggle(const KeyList& list, const std::string& key, bool on) {
  std::vector<std::string> out;
  if (list)
    for (const auto& k : *list)
      if (k != key) out.push_back(k);
  if (on) out.push_back(key);
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

Config::Config(fs::path path, Environment env) : path_(std::move(path)), env_(std::move(env)) {}

Result<fs::path> Config::Dir() {
  auto base = platform::RoamingAppData();
  if (!base) return Fail(base.error());
  fs::path dir = *base / "Zenvir Mostin";
  if (auto r = platform::MakeDirs(dir); !r) return Fail(r.error());
  return dir;
}

Result<std::unique_ptr<Config>> Config::Load(Environment env) {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  return LoadFrom(*dir / "config.json", std::move(env));
}

Result<std::unique_ptr<Config>> Config::LoadFrom(const fs::path& path, Environment env) {
  auto cfg = std::make_unique<Config>(path, std::move(env));
  auto text = platform::ReadFile(path);
  // A missing file is a first start and goes on with defaults. Any other read error ends the load,
  // as going on would let the save below replace settings that exist but could not be read.
  if (!text && !text.error().Is(platform::ErrNotExist)) return Fail(text.error());
  if (text) {
    auto data = DecodeData(*text);
    if (!data) return Fail(Wrap("config.json повреждён", data.error()));
    cfg->d_ = std::move(*data);
    if (auto unsafe = othersCanChange(path); unsafe && !cfg->d_.SecretToken.empty()) {
      // Someone else may have planted or changed it: not used, kept as it is.
      cfg->locked_ = Locked{cfg->d_.SecretToken, *unsafe, true};
      cfg->d_.SecretToken.clear();
    } else if (!cfg->d_.SecretToken.empty() && cfg->env_.secrets) {
      // A secret that cannot be opened now (its key is missing) leaves the
      // computer unlinked rather than keeping the program from starting, and
      // is kept for when the key comes back.
      auto plain = cfg->env_.secrets->Unprotect(cfg->d_.SecretToken);
      if (!plain) cfg->locked_ = Locked{cfg->d_.SecretToken, plain.error().Text()};
      cfg->d_.SecretToken = plain ? *plain : "";
    }
  }
  // Saved at once so that a device id and page token drawn at random are the same at the next
  // start. If that save fails, the load fails too.
  if (cfg->fillDefaults())
    if (auto r = cfg->Save(); !r) return Fail(r.error());
  return cfg;
}

// Takes no lock: LoadFrom calls it before anyone else has the object.
bool Config::fillDefaults() {
  bool changed = false;
  auto fill = [&](bool missing, auto& field, auto value) {
    if (!missing) return;
    field = value;
    changed = true;
  };
  fill(d_.DeviceID.empty(), d_.DeviceID, randomID(16));
  fill(d_.DeviceName.empty(), d_.DeviceName, env_.hostName.empty() ? std::string("Компьютер") : env_.hostName);
  // Zero and negative numbers count as missing: -5 becomes 2, while 1 stays.
  fill(d_.PollSeconds <= 0, d_.PollSeconds, 2);
  fill(d_.UIPort <= 0, d_.UIPort, 38111);
  fill(d_.UIToken.empty(), d_.UIToken, randomID(24));
  // Fills an empty address only, so one already in the file stays even when a later build has
  // another default.
  fill(d_.ManifestURL.empty(), d_.ManifestURL, DefaultManifestURL());
  return changed;
}

Result<void> Config::Save() {
  auto r = write();
  if (!r) {
    std::function<void(const Error&)> failed;
    {
      std::lock_guard lk(mu_);
      // Copied out and called after the lock is released, because the mutex is not recursive and
      // the callback may want to use Config itself.
      failed = saveFailed_;
    }
    if (failed) failed(r.error());
  }
  return r;
}

Result<void> Config::write() {
  // Held through the sealing and the file write, so two saves cannot overlap and leave the older
  // state on the disk.
  std::lock_guard lk(mu_);
  // Works on a copy: the secret is replaced by its sealed form below, and d_ must keep the open
  // one for requests.
  Data d = d_;
  if (d.SecretToken.empty() && locked_) {
    d.SecretToken = locked_->stored;  // as read: sealing anew could lose it for good
  } else if (!d.SecretToken.empty()) {
    // Fails rather than write the secret in the open.
    if (!env_.secrets) return Fail("нет способа защитить секрет устройства");
    auto sealed = env_.secrets->Protect(d.SecretToken);
    if (!sealed) return Fail(sealed.error());
    d.SecretToken = std::move(*sealed);
  }
  return platform::WriteFileAtomic(path_, Encode(d));
}

void Config::OnSaveFailed(std::function<void(const Error&)> fn) {
  std::lock_guard lk(mu_);
  saveFailed_ = std::move(fn);
}

// The copy carries the secret in its open form, unlike the file.
Data Config::Snapshot() const {
  std::lock_guard lk(mu_);
  return d_;
}

bool Config::Connected() const {
  std::lock_guard lk(mu_);
  // False after Unbind, which keeps the server but clears the secret, and also while the secret is
  // locked.
  return !d_.Server.empty() && !d_.SecretToken.empty();
}

std::optional<std::string> Config::SecretLocked() const {
  std::lock_guard lk(mu_);
  // SecretLocked and SecretUnsafe share the one locked_ record, so at most one of them has an
  // answer at a time. This one covers a secret that failed to open, which ReopenSecret can try
  // again.
  if (!locked_ || locked_->unsafe) return std::nullopt;
  return locked_->reason;
}

std::optional<std::string> Config::SecretUnsafe() const {
  std::lock_guard lk(mu_);
  if (!locked_ || !locked_->unsafe) return std::nullopt;
  return locked_->reason;
}

bool Config::ReopenSecret() {
  std::string stored;
  {
    std::lock_guard lk(mu_);
    // A secret from a file others could change stays unused until the user links anew.
    if (!locked_ || locked_->unsafe || !env_.secrets) return false;
    stored = locked_->stored;
  }
  auto plain = env_.secrets->Unprotect(stored);  // reads the key: not under the lock
  std::lock_guard lk(mu_);
  if (!locked_ || locked_->stored != stored) return false;  // linked or unlinked meanwhile
  if (!plain) {
    // The newest reason replaces the old one, so SecretLocked tells why the last try failed.
    locked_->reason = plain.error().Text();
    return false;
  }
  d_.SecretToken = std::move(*plain);
  // Nothing is saved, since the file still holds this secret sealed, and the binding callbacks are
  // not run; the caller learns of the change from the result.
  locked_.reset();
  return true;
}

Binding Config::CurrentBinding() const {
  std::lock_guard lk(mu_);
  // All three are read under one lock, so a request never pairs the old server with a new secret.
  return {d_.Server, d_.DeviceID, d_.SecretToken};
}

Result<void> Config::Bind(std::string server, std::string deviceID, std::string secret, std::string companyName,
                          std::string companyINN, int64_t companyID, std::string linkedBy) {
  {
    std::lock_guard lk(mu_);
    d_.Server = std::move(server);
    d_.DeviceID = std::move(deviceID);
    d_.SecretToken = std::move(secret);
    d_.CompanyName = std::move(companyName);
    d_.CompanyINN = std::move(companyINN);
    d_.CompanyID = companyID;
    d_.LinkedBy = std::move(linkedBy);
    d_.Revoked.reset();
    locked_.reset();
  }
  return bindingSaved();
}

Result<void> Config::Unbind(std::optional<RevokedLink> revoked) {
  {
    std::lock_guard lk(mu_);
    // Server and DeviceID are left as they were; the empty secret is what marks the computer as
    // unlinked.
    d_.SecretToken.clear();
    d_.CompanyName.clear();
    d_.CompanyINN.clear();
    d_.CompanyID = 0;
    d_.LinkedBy.clear();
    d_.Revoked = std::move(revoked);
    // Without this, write would find an empty secret beside a locked one and put the old sealed
    // secret back into the file.
    locked_.reset();
  }
  return bindingSaved();
}

void Config::OnBindingChanged(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  bindingChanged_.push_back(std::move(fn));
}

// Called without the lock, since Save takes it. The callbacks run even when the save failed,
// because the binding in memory has changed by then; the save's result is returned after them.
Result<void> Config::bindingSaved() {
  auto saved = Save();
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lk(mu_);
    // A copy, so that the callbacks run unlocked and can read the new binding through Config.
    told = bindingChanged_;
  }
  for (const auto& fn : told) fn();
  return saved;
}

Result<void> Config::RotateUIToken() {
  std::string previous = Read([](const Data& d) { return d.UIToken; });
  // Changed in memory before the save, because Save writes what memory holds; previous is kept for
  // going back.
  Update([](Data& d) { d.UIToken = randomID(24); });
  auto saved = Save();
  // Not on the disk: the page keeps the token that a second copy reads there.
  if (!saved) Update([&](Data& d) { d.UIToken = previous; });
  return saved;
}

Profile Config::ProfileFor(const std::string& key, const Profile& fallback) const {
  std::lock_guard lk(mu_);
  auto it = d_.Profiles.find(key);
  // A fallback is normalized just like a stored profile, and the stored one is not changed by it.
  return (it != d_.Profiles.end() ? it->second : fallback).Normalize();
}

bool Config::IsHidden(const std::string& key) const {
  std::lock_guard lk(mu_);
  return contains(d_.Hidden, key);
}

bool Config::IsIncluded(const std::string& key) const {
  std::lock_guard lk(mu_);
  return contains(d_.Included, key);
}

Result<NetworkPrinter> Config::AddNetwork(std::string name, std::string host, int port) {
  NetworkPrinter n;
  n.Name = trim(name);
  n.Host = trim(host);
  if (n.Host.empty()) return Fail("не указан адрес принтера");
  if (n.Name.empty()) n.Name = "Сетевой принтер " + n.Host;
  // A port out of range is replaced, not refused: host printer1 with port 0 gets 9100 and the key
  // tcp:printer1:9100. Adding the same host and port again gives the same key, so the entry is
  // replaced, name included.
  n.Port = port < 1 || port > 65535 ? 9100 : port;
  n.Key = fmt::format("tcp:{}:{}", n.Host, n.Port);
  std::lock_guard lk(mu_);
  upsert(d_.Network, n);
  return n;
}

bool Config::RemoveNetwork(const std::string& key) {
  std::lock_guard lk(mu_);
  return removeFirst(d_.Network, key);
}

Result<Scale> Config::AddScale(Scale s) {
  s.Name = trim(s.Name);
  s.Model = trim(s.Model);
  s.Host = trim(s.Host);
  // COM names are upper-cased; device paths (/dev/ttyUSB0) are case-sensitive.
  s.Serial = trim(s.Serial);
  // The prefix is 8 characters long, so something must follow it: /dev/ttyS0 passes, a bare
  // /dev/tty does not.
  bool tty = s.Serial.starts_with("/dev/tty") && s.Serial.size() > 8;
  if (!tty) s.Serial = upper(s.Serial);
  // The entry is replaced whole when the key exists, so a line stored by SetScaleLine is forgotten
  // when the scale is added again.
  s.Line.clear();
  if (s.Kind == "serial") {
    bool com = s.Serial.starts_with("COM") && s.Serial.size() > 3;
    if (!com && !tty) return Fail("не выбран COM-порт весов");
    // Fields of the other kind are cleared, so the entry describes one connection and the file
    // leaves them out.
    s.Host.clear();
    s.Port = 0;
    s.Key = "scale-serial:" + s.Serial;
    if (s.Name.empty()) s.Name = "Весы на " + s.Serial;
  } else if (s.Kind == "tcp") {
    if (s.Host.empty()) return Fail("не указан адрес весов");
    // Unlike a network printer, a scale gets no default port: 0 or 70000 is refused, and the list
    // stays untouched.
    if (s.Port < 1 || s.Port > 65535) return Fail("не указан порт весов: он есть в настройках весов или в документации");
    s.Serial.clear();
    s.Key = fmt::format("scale-tcp:{}:{}", s.Host, s.Port);
    if (s.Name.empty()) s.Name = "Весы " + s.Host;
  } else {
    return Fail("неизвестный способ подключения весов");
  }
  std::lock_guard lk(mu_);
  upsert(d_.Scales, s);
  return s;
}

bool Config::RemoveScale(const std::string& key) {
  std::lock_guard lk(mu_);
  return removeFirst(d_.Scales, key);
}

std::vector<Scale> Config::ScaleList() const {
  std::lock_guard lk(mu_);
  // An unset list comes back as an empty one. It is a copy, so the caller can walk it without the
  // lock.
  return d_.Scales.value_or(std::vector<Scale>{});
}

std::optional<Scale> Config::ScaleByKey(const std::string& key) const {
  std::lock_guard lk(mu_);
  if (d_.Scales)
    for (const auto& s : *d_.Scales)
      if (s.Key == key) return s;
  return std::nullopt;
}

// True only when the stored line really changed, so the caller can tell whether there is anything
// to save. An unknown key and an equal line both give false.
bool Config::SetScaleLine(const std::string& key, const std::string& line) {
  std::lock_guard lk(mu_);
  if (!d_.Scales) return false;
  for (auto& s : *d_.Scales) {
    if (s.Key != key) continue;
    if (s.Line == line) return false;
    s.Line = line;
    return true;
  }
  return false;
}

Result<void> Config::SetStationLAN(bool on) {
  Update([on](Data& d) { d.StationLAN = on; });
  return Save();
}

bool Config::StationLANEnabled() const {
  std::lock_guard lk(mu_);
  return d_.StationLAN;
}

std::pair<std::vector<std::string>, bool> Config::CryptoProSites() const {
  std::lock_guard lk(mu_);
  return {d_.CryptoPro.Added, d_.CryptoPro.Decided};
}

Result<void> Config::SetCryptoProSites(std::vector<std::string> sites, bool decided, bool declined) {
  // The sites given here become the whole list; they are not merged with those stored before.
  Update([&](Data& d) {
    d.CryptoPro.Added = std::move(sites);
    d.CryptoPro.Decided = decided;
    d.CryptoPro.Declined = declined;
  });
  return Save();
}

bool Config::CryptoProDeclined() const {
  std::lock_guard lk(mu_);
  return d_.CryptoPro.Declined;
}

}  // namespace zm::config
