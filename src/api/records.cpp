/*
 * Converts the records to JSON objects and back, one ToJSON and one Read for each, except the job
 * batch, which is only read. The two directions share nothing but the key names spelled out in
 * both, so a key renamed in one must be renamed in the other. Read fills a record the caller owns
 * and returns the error, if there is one. The poll interval has a reader of its own, because a
 * huge number there is cut to the largest count instead of being passed to the plain integer read.
 */
#include "api/records.hpp"

#include <limits>

namespace zm::api {

json::Value ToJSON(const Job& j) {
  return json::Object{{"id", j.ID},         {"printerKey", j.PrinterKey}, {"name", j.Name},
                      {"language", j.Language}, {"copies", j.Copies},     {"attempts", j.Attempts},
                      {"payloadBase64", j.PayloadBase64}};
}

// Driver and port are left out when empty, while every other field is written even when it is
// zero, false or empty. A report with an empty Port and DPI 0 therefore has "dpi": 0 and no "port"
// key.
json::Value ToJSON(const PrinterReport& r) {
  json::Object o;
  o["key"] = r.Key;
  o["name"] = r.Name;
  if (!r.Driver.empty()) o["driver"] = r.Driver;
  if (!r.Port.empty()) o["port"] = r.Port;
  o["kind"] = r.Kind;
  o["language"] = r.Language;
  o["dpi"] = r.DPI;
  o["darkness"] = r.Darkness;
  o["speed"] = r.Speed;
  o["gapMm"] = r.GapMm;
  o["direction"] = r.Direction;
  o["offsetXDots"] = r.OffsetXDots;
  o["offsetYDots"] = r.OffsetYDots;
  o["labelWidthMm"] = r.LabelWidthMm;
  o["labelHeightMm"] = r.LabelHeightMm;
  o["compressLarge"] = r.CompressLarge;
  return o;
}

json::Value ToJSON(const ServerPrinter& p) {
  return json::Object{{"id", p.ID}, {"key", p.Key}, {"name", p.Name}, {"language", p.Language}, {"dpi", p.DPI}};
}

json::Value ToJSON(const Preview& p) {
  return json::Object{{"companyId", p.CompanyID},
                      {"companyName", p.CompanyName},
                      {"companyInn", p.CompanyINN},
                      {"userEmail", p.UserEmail},
                      {"environment", p.Environment}};
}

// The secret token is written in full, so the resulting value needs the same care as the secret
// itself.
json::Value ToJSON(const ConnectResult& c) {
  return json::Object{{"secretToken", c.SecretToken},
                      {"companyName", c.CompanyName},
                      {"companyInn", c.CompanyINN},
                      {"companyId", c.CompanyID},
                      {"userEmail", c.UserEmail}};
}

json::Value ToJSON(const CompanyInfo& c) {
  return json::Object{{"companyId", c.CompanyID}, {"companyName", c.CompanyName}, {"companyInn", c.CompanyINN}};
}

json::Value ToJSON(const LANReport& r) {
  return json::Object{{"addresses", json::StringList(r.Addresses)},
                      {"port", r.Port},
                      {"fingerprint", r.Fingerprint},
                      {"stationEnabled", r.StationEnabled}};
}

Result<void> Read(const json::Value& v, Job& out) {
  // The outcome of the whole chain is what Finish returns, so a new field goes before it.
  return json::ObjectReader(v)
      .Field("id", out.ID)
      .Field("printerKey", out.PrinterKey)
      .Field("name", out.Name)
      .Field("language", out.Language)
      .Field("copies", out.Copies)
      .Field("attempts", out.Attempts)
      .Field("payloadBase64", out.PayloadBase64)
      .Finish();
}

Result<void> ReadSeconds(const json::Value& v, int64_t& out) {
  // A number above the signed range is held as unsigned, so it is caught here before the signed
  // read: 9223372036854775808 becomes 9223372036854775807. Only the upper end is bounded; a
  // negative number goes on to the plain read below.
  if (v.is_uint64() && v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = std::numeric_limits<int64_t>::max();
    return Ok();
  }
  return json::Read(v, out);
}

// Reads in two steps: the jobs through the object reader, then the interval through ReadSeconds. A
// failure in the second step can leave out with its jobs already filled, so the caller must look
// at the result before using the batch.
Result<void> Read(const json::Value& v, JobBatch& out) {
  if (auto r = json::ObjectReader(v).Field("jobs", out.Jobs).Finish(); !r) return r;
  // get_object needs a value that really is an object, hence the check; anything else that got
  // past the reader counts as having no interval.
  const json::Value* seconds = v.is_object() ? v.get_object().if_contains("pollSeconds") : nullptr;
  // Without the key PollSeconds keeps what the caller had in it, 0 for a fresh batch.
  if (!seconds) return Ok();
  // ReadSeconds is not told which key it reads, so the field's name is added to its error here.
  if (auto r = ReadSeconds(*seconds, out.PollSeconds); !r) return Fail(Wrap("поле «pollSeconds»", r.error()));
  return Ok();
}

// Driver and port may be missing from the input, since ToJSON omits them when empty.
Result<void> Read(const json::Value& v, PrinterReport& out) {
  return json::ObjectReader(v)
      .Field("key", out.Key)
      .Field("name", out.Name)
      .Field("driver", out.Driver)
      .Field("port", out.Port)
      .Field("kind", out.Kind)
      .Field("language", out.Language)
      .Field("dpi", out.DPI)
      .Field("darkness", out.Darkness)
      .Field("speed", out.Speed)
      .Field("gapMm", out.GapMm)
      .Field("direction", out.Direction)
      .Field("offsetXDots", out.OffsetXDots)
      .Field("offsetYDots", out.OffsetYDots)
      .Field("labelWidthMm", out.LabelWidthMm)
      .Field("labelHeightMm", out.LabelHeightMm)
      .Field("compressLarge", out.CompressLarge)
      .Finish();
}

Result<void> Read(const json::Value& v, ServerPrinter& out) {
  return json::ObjectReader(v)
      .Field("id", out.ID)
      .Field("key", out.Key)
      .Field("name", out.Name)
      .Field("language", out.Language)
      .Field("dpi", out.DPI)
      .Finish();
}

Result<void> Read(const json::Value& v, Preview& out) {
  return json::ObjectReader(v)
      .Field("companyId", out.CompanyID)
      .Field("companyName", out.CompanyName)
      .Field("companyInn", out.CompanyINN)
      .Field("userEmail", out.UserEmail)
      .Field("environment", out.Environment)
      .Finish();
}

Result<void> Read(const json::Value& v, ConnectResult& out) {
  return json::ObjectReader(v)
      .Field("secretToken", out.SecretToken)
      .Field("companyName", out.CompanyName)
      .Field("companyInn", out.CompanyINN)
      .Field("companyId", out.CompanyID)
      .Field("userEmail", out.UserEmail)
      .Finish();
}

Result<void> Read(const json::Value& v, CompanyInfo& out) {
  return json::ObjectReader(v)
      .Field("companyId", out.CompanyID)
      .Field("companyName", out.CompanyName)
      .Field("companyInn", out.CompanyINN)
      .Finish();
}

Result<void> Read(const json::Value& v, LANReport& out) {
  return json::ObjectReader(v)
      .Field("addresses", out.Addresses)
      .Field("port", out.Port)
      .Field("fingerprint", out.Fingerprint)
      .Field("stationEnabled", out.StationEnabled)
      .Finish();
}

}  // namespace zm::api
