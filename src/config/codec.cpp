// config.json: keys in file order, empty values left out where the file
// leaves them out, two-space indentation, no trailing line break.
#include "core/json.hpp"
#include "config/config.hpp"

namespace zm::config {

using json::Array;
using json::Object;
using json::Value;

// Encode calls this for each stored profile. The order of the assignments sets the order of the
// keys in the saved file.
Value ToJSON(const Profile& p) {
  Object o;
  o["language"] = p.Language;
  o["dpi"] = p.DPI;
  o["darkness"] = p.Darkness;
  o["speed"] = p.Speed;
  o["gapMm"] = p.GapMm;
  o["direction"] = p.Direction;
  o["offsetXMm"] = p.OffsetXMm;
  o["offsetYMm"] = p.OffsetYMm;
  o["labelWidthMm"] = p.LabelWidthMm;
  o["labelHeightMm"] = p.LabelHeightMm;
  // Left out when false, so a profile with the option off looks the same as one that never had it.
  if (p.CompressLarge) o["compressLarge"] = true;
  return o;
}

namespace {

// Key, name and kind are always written, the rest only when set. A scale on COM3 with no model,
// driver or line gives key, name, kind and serial: AddScale has cleared its host and port.
Value encodeScale(const Scale& s) {
  Object o;
  o["key"] = s.Key;
  o["name"] = s.Name;
  if (!s.Model.empty()) o["model"] = s.Model;
  if (!s.Driver.empty()) o["driver"] = s.Driver;
  o["kind"] = s.Kind;
  if (!s.Host.empty()) o["host"] = s.Host;
  if (s.Port) o["port"] = s.Port;
  if (!s.Serial.empty()) o["serial"] = s.Serial;
  if (!s.Line.empty()) o["line"] = s.Line;
  return o;
}

template <class T, class F>
Value encodeList(const std::optional<std::vector<T>>& list, F encode) {
  // A list that was never set is written as null, while one whose last entry was removed is still
  // set and is written as an empty array.
  if (!list) return nullptr;
  Array a;
  for (const auto& item : *list) a.push_back(encode(item));
  return a;
}

}  // namespace

std::string Encode(const Data& d) {
  Object o;
  o["server"] = d.Server;
  o["deviceId"] = d.DeviceID;
  o["deviceName"] = d.DeviceName;
  // Written as it stands in d. Config::write puts the sealed form into its copy first; encoding a
  // Snapshot directly would put the open secret into the text.
  o["secretToken"] = d.SecretToken;
  o["companyName"] = d.CompanyName;
  if (!d.CompanyINN.empty()) o["companyInn"] = d.CompanyINN;
  // Zero stands for no company id; Unbind sets it back to that.
  if (d.CompanyID) o["companyId"] = d.CompanyID;
  if (!d.LinkedBy.empty()) o["linkedBy"] = d.LinkedBy;
  // A record with both parts empty still gives an empty object, so the fact of the revocation is
  // not lost.
  if (d.Revoked) {
    Object r;
    if (!d.Revoked->CompanyName.empty()) r["companyName"] = d.Revoked->CompanyName;
    if (!d.Revoked->At.empty()) r["at"] = d.Revoked->At;
    o["revoked"] = std::move(r);
  }
  o["pollSeconds"] = d.PollSeconds;
  o["uiPort"] = d.UIPort;
  o["uiToken"] = d.UIToken;
  o["manifestUrl"] = d.ManifestURL;
  // Written even when false, unlike shortcutOffered and stationLan, so the file states the choice
  // whatever the default is.
  o["autostart"] = d.Autostart;
  if (d.ShortcutOffered) o["shortcutOffered"] = true;
  o["hidden"] = json::StringList(d.Hidden);
  o["included"] = json::StringList(d.Included);
  Object profiles;  // std::map iterates in ascending byte order of keys
  for (const auto& [key, p] : d.Profiles) profiles[key] = ToJSON(p);
  o["profiles"] = std::move(profiles);
  // All four keys go in without a test, since AddNetwork fills in each of them before it stores a
  // printer.
  o["network"] = encodeList(d.Network, [](const NetworkPrinter& n) {
    return Value(Object{{"key", n.Key}, {"name", n.Name}, {"host", n.Host}, {"port", n.Port}});
  });
  o["scales"] = encodeList(d.Scales, encodeScale);
  // Once the group is written, its parts are tested one by one: a decision with no added sites
  // gives decided alone.
  if (!d.CryptoPro.empty()) {
    Object c;
    if (!d.CryptoPro.Added.empty()) c["added"] = json::StringList(d.CryptoPro.Added);
    if (d.CryptoPro.Decided) c["decided"] = true;
    if (d.CryptoPro.Declined) c["declined"] = true;
    o["cryptoPro"] = std::move(c);
  }
  if (d.StationLAN) o["stationLan"] = true;
  // Zero means that no port has been set, and the key is left out.
  if (d.StationLANPort) o["stationLanPort"] = d.StationLANPort;
  if (!d.ExtraOrigins.empty()) o["extraOrigins"] = json::StringList(d.ExtraOrigins);
  if (!d.DevServer.empty()) o["devServer"] = d.DevServer;
  return json::Write(o, 2);
}

// The names must match those in ToJSON letter for letter: one changed on a single side would be
// saved and then not found on the next load.
Result<void> Read(const Value& v, Profile& p) {
  return json::ObjectReader(v)
      .Field("language", p.Language)
      .Field("dpi", p.DPI)
      .Field("darkness", p.Darkness)
      .Field("speed", p.Speed)
      .Field("gapMm", p.GapMm)
      .Field("direction", p.Direction)
      .Field("offsetXMm", p.OffsetXMm)
      .Field("offsetYMm", p.OffsetYMm)
      .Field("labelWidthMm", p.LabelWidthMm)
      .Field("labelHeightMm", p.LabelHeightMm)
      .Field("compressLarge", p.CompressLarge)
      .Finish();
}

Result<void> Read(const Value& v, NetworkPrinter& n) {
  return json::ObjectReader(v).Field("key", n.Key).Field("name", n.Name).Field("host", n.Host).Field("port", n.Port).Finish();
}

// The fields are taken as the file has them: AddScale's trimming, port check and key building are
// not repeated here.
Result<void> Read(const Value& v, Scale& s) {
  return json::ObjectReader(v)
      .Field("key", s.Key)
      .Field("name", s.Name)
      .Field("model", s.Model)
      .Field("driver", s.Driver)
      .Field("kind", s.Kind)
      .Field("host", s.Host)
      .Field("port", s.Port)
      .Field("serial", s.Serial)
      .Field("line", s.Line)
      .Finish();
}

// Either key may be absent, as Encode leaves out an empty company name or time.
Result<void> Read(const Value& v, RevokedLink& r) {
  return json::ObjectReader(v).Field("companyName", r.CompanyName).Field("at", r.At).Finish();
}

Result<void> Read(const Value& v, CryptoProTrust& c) {
  return json::ObjectReader(v).Field("added", c.Added).Field("decided", c.Decided).Field("declined", c.Declined).Finish();
}

// Each key that Encode writes needs its Field here. Saving encodes Data afresh and keeps nothing
// of the old text, so a key that is not read into Data disappears from the file at the next save.
Result<void> Read(const Value& v, Data& d) {
  return json::ObjectReader(v)
      .Field("server", d.Server)
      .Field("deviceId", d.DeviceID)
      .Field("deviceName", d.DeviceName)
      .Field("secretToken", d.SecretToken)
      .Field("companyName", d.CompanyName)
      .Field("companyInn", d.CompanyINN)
      .Field("companyId", d.CompanyID)
      .Field("linkedBy", d.LinkedBy)
      .Field("revoked", d.Revoked)
      .Field("pollSeconds", d.PollSeconds)
      .Field("uiPort", d.UIPort)
      .Field("uiToken", d.UIToken)
      .Field("manifestUrl", d.ManifestURL)
      .Field("autostart", d.Autostart)
      .Field("shortcutOffered", d.ShortcutOffered)
      .Field("hidden", d.Hidden)
      .Field("included", d.Included)
      .Field("profiles", d.Profiles)
      .Field("network", d.Network)
      .Field("scales", d.Scales)
      .Field("cryptoPro", d.CryptoPro)
      .Field("stationLan", d.StationLAN)
      .Field("stationLanPort", d.StationLANPort)
      .Field("extraOrigins", d.ExtraOrigins)
      .Field("devServer", d.DevServer)
      .Finish();
}

// On failure the caller gets the error alone, not a half-filled Data. SecretToken comes back as
// stored; LoadFrom unseals it.
Result<Data> DecodeData(std::string_view text) {
  Data d;
  if (auto r = json::Decode(text, d); !r) return Fail(r.error());
  return d;
}

}  // namespace zm::config
