// The manifest on the update server.
#include "update/update.hpp"

namespace zm::update {

Result<void> Read(const json::Value& v, Manifest& m) {
  if (!v.is_object()) return Fail(json::TypeError(v, "объект"));
  return json::ObjectReader(v)
      .Field("version", m.Version)
      .Field("url", m.URL)
      .Field("size", m.Size)
      .Field("sha256", m.SHA256)
      .Field("signature", m.Signature)
      .Field("minVersion", m.MinVersion)
      .Field("date", m.Date)
      .Field("notes", m.Notes)
      .Finish();
}

Result<Manifest> DecodeManifest(std::string_view body) {
  Manifest m;
  // The same opening words as Fetch uses for a body that broke off: to the user both are a damaged
  // manifest.
  if (auto r = json::Decode(body, m); !r) return Fail(Errorf("манифест обновлений повреждён: {}", r.error()));
  // Only the fields that nothing later can replace. Size may be absent, as Verify then skips it;
  // an empty signature passes here but is refused by VerifySignature after the download.
  if (m.Version.empty() || m.URL.empty() || m.SHA256.empty()) return Fail(Error("в манифесте нет версии, ссылки или суммы"));
  return m;
}

}  // namespace zm::update
