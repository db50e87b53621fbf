// Controls under /sim/ for people and tests that drive the simulator over
// HTTP: codes, one-button links, devices, jobs, revocation, channel messages
// and faults.
#include "cabinet-sim/impl.hpp"
#include "core/encoding.hpp"

namespace zm::cabinetsim {
namespace {

// Answers the /sim/ requests that Handle passes on before its signature check. Control parses the
// body once as JSON, then tries the routes by method and path; small readers turn the body into
// request structs, and a reader's error becomes a 400 in the usual envelope. Most of the work is
// done by Impl methods that the C++ controls also call, on the same state the API routes serve.
// Those methods lock mu themselves, so Control takes the lock only on routes that touch that state
// directly.
json::Value deviceJSON(const DeviceState& d) {
  json::Array printers;
  for (const auto& p : d.Printers) printers.push_back(api::ToJSON(p));
  json::Array issues;
  for (const auto& i : d.Issues) issues.emplace_back(i);
  // The secret is left out here; the POST to /sim/devices returns it when the device is added.
  return json::Object{{"deviceId", d.DeviceID},
                      {"deviceName", d.DeviceName},
                      {"companyName", d.CompanyName},
                      {"revoked", d.Revoked},
                      {"revokedAt", d.RevokedAt},
                      {"printers", std::move(printers)},
                      {"printerReports", d.PrinterReports},
                      {"lan", d.LAN ? api::ToJSON(*d.LAN) : json::Value(nullptr)},
                      {"issues", std::move(issues)},
                      {"polls", d.Polls},
                      {"channels", d.Channels}};
}

// The job's payload, language and copies are left out; the two counters show repeated handouts and
// repeated reports.
json::Value jobJSON(const JobState& j) {
  return json::Object{{"id", j.Job.ID},         {"deviceId", j.DeviceID},       {"printerKey", j.Job.PrinterKey},
                      {"name", j.Job.Name},     {"status", j.Status},           {"message", j.Message},
                      {"deliveries", j.Deliveries}, {"results", j.Results}};
}

// Shared by codes, links and devices. The prefix matters just for codes, where IssueCode puts it
// in front.
Result<CodeRequest> readCompany(const json::Value& v) {
  CodeRequest c;
  auto r = json::ObjectReader(v)
               .Field("prefix", c.Prefix)
               .Field("companyId", c.CompanyID)
               .Field("companyName", c.CompanyName)
               .Field("companyInn", c.CompanyINN)
               .Field("userEmail", c.UserEmail)
               .Finish();
  if (!r) return Fail(r.error());
  return c;
}

// Both readers work on the same object, so the company fields sit beside "challenge" in the body,
// not in a nested object.
Result<LinkRequest> readLink(const json::Value& v) {
  auto c = readCompany(v);
  if (!c) return Fail(c.error());
  LinkRequest l{.Company = *c};
  auto r = json::ObjectReader(v)
               .Field("challenge", l.Challenge)
               .Field("environment", l.Environment)
               .Field("expired", l.Expired)
               .Finish();
  if (!r) return Fail(r.error());
  return l;
}

// When both payload forms are given, payloadBase64 wins and the plain one is ignored. The job's ID
// and attempts are not read, since QueueJob sets them.
Result<api::Job> readJob(const json::Value& v) {
  api::Job j;
  std::string payload;
  auto r = json::ObjectReader(v)
               .Field("printerKey", j.PrinterKey)
               .Field("name", j.Name)
               .Field("language", j.Language)
               .Field("copies", j.Copies)
               .Field("payloadBase64", j.PayloadBase64)
               .Field("payload", payload)
               .Finish();
  if (!r) return Fail(r.error());
  // Plain text for people typing a job by hand.
  if (j.PayloadBase64.empty() && !payload.empty()) j.PayloadBase64 = Base64Encode(payload);
  return j;
}

Result<Fault> readFault(const json::Value& v) {
  Fault f;
  auto r = json::ObjectReader(v)
               .Field("pathPrefix", f.PathPrefix)
               .Field("count", f.Count)
               .Field("status", f.Status)
               .Field("body", f.Body)
               .Field("location", f.Location)
               .Field("raw", f.Raw)
               .Field("hang", f.Hang)
               .Field("drop", f.Drop)
               .Finish();
  if (!r) return Fail(r.error());
  return f;
}

}  // namespace

Reply Server::Impl::Control(const Request& req) {
  // An empty body counts as {}, so a GET or a command without parameters does not fail in the
  // parser.
  auto parsed = req.Body.empty() ? Result<json::Value>(json::Object{}) : json::Parse(req.Body);
  if (!parsed) return Refuse(400, "bad_request", parsed.error().Text());
  const json::Value& body = *parsed;
  std::string deviceID;
  // Read up front because many routes need it. It may stay empty here; the route that adds a
  // device checks for that itself.
  if (auto r = json::ObjectReader(body).Field("deviceId", deviceID).Finish(); !r)
    return Refuse(400, "bad_request", r.error().Text());
  const std::string& p = req.Path;
  bool post = req.Method == "POST";
  auto ok = [](json::Value v) { return Reply{200, OkBody(std::move(v))}; };

  if (post && p == "/sim/codes") {
    auto c = readCompany(body);
    if (!c) return Refuse(400, "bad_request", c.error().Text());
    return ok(json::Object{{"code", IssueCode(*c)}});
  }
  if (post && p == "/sim/links") {
    auto l = readLink(body);
    if (!l || l->Challenge.empty()) return Refuse(400, "bad_request", l ? "нет challenge" : l.error().Text());
    return ok(json::Object{{"linkToken", CreateLinkToken(*l)}});
  }
  if (req.Method == "GET" && p == "/sim/revocations") {
    json::Array list;
    // Held until the list is complete, as an API request may add a revocation meanwhile.
    std::lock_guard lk(mu);
    for (const auto& r : revocations)
      list.push_back(json::Object{{"deviceId", r.DeviceID}, {"companyId", r.CompanyID}, {"companyName", r.CompanyName}});
    return ok(std::move(list));
  }
  if (post && p == "/sim/devices") {
    auto c = readCompany(body);
    if (!c || deviceID.empty()) return Refuse(400, "bad_request", c ? "нет deviceId" : c.error().Text());
    return ok(json::Object{{"deviceId", deviceID}, {"secret", AddDevice(deviceID, *c)}});
  }
  if (req.Method == "GET" && p.starts_with("/sim/devices/")) {
    std::lock_guard lk(mu);
    // 13 is the length of "/sim/devices/", so the rest of the path is the device id.
    auto d = devices.find(p.substr(13));
    if (d == devices.end()) return Refuse(404, "not_found", "Устройство не найдено");
    // The JSON is built before lk is released, so the reference into the map stays valid while it
    // is read.
    return ok(deviceJSON(d->second));
  }
  if (post && p == "/sim/jobs") {
    auto j = readJob(body);
    if (!j) return Refuse(400, "bad_request", j.error().Text());
    // The device need not exist: the job waits under this id until a device with it polls.
    return ok(json::Object{{"id", QueueJob(deviceID, *j)}});
  }
  if (req.Method == "GET" && p == "/sim/jobs") {
    json::Array list;
    std::lock_guard lk(mu);
    for (const auto& [id, j] : jobs) list.push_back(jobJSON(j));
    return ok(std::move(list));
  }
  if (post && p == "/sim/tickets") {
    TicketRequest t;
    int64_t ttl = 0;
    auto r = json::ObjectReader(body)
                 .Field("terminalId", t.Terminal)
                 .Field("companyId", t.Company)
                 .Field("ttlSeconds", ttl)
                 .Field("exp", t.Expires)
                 .Field("nonce", t.Nonce)
                 .Finish();
    if (!r) return Refuse(400, "bad_request", r.error().Text());
    // Zero stands for "not given" and keeps the default of five minutes; 60 would make it one
    // minute.
    if (ttl != 0) t.TTL = std::chrono::seconds(ttl);
    auto ticket = IssueTicket(deviceID, t);
    if (!ticket) return Refuse(404, "not_found", ticket.error().Text());
    return ok(json::Object{{"ticket", *ticket}});
  }
  if (post && p == "/sim/terminals/revoke") {
    std::string terminal;
    if (auto r = json::ObjectReader(body).Field("terminalId", terminal).Finish(); !r || terminal.empty())
      return Refuse(400, "bad_request", "нет terminalId");
    // Two ids are in play: the body's deviceId picks the computer whose channels get the message,
    // while "deviceId" inside the message names the terminal. With no open channel nothing is
    // sent, and the answer is still a success.
    SendAll(deviceID, json::Write(json::Object{{"type", "tsd.revoke"}, {"deviceId", terminal}}));
    return ok(nullptr);
  }
  if (post && p == "/sim/revoke") {
    // An unknown device is ignored by Revoke, so this answers with success either way.
    Revoke(deviceID);
    return ok(nullptr);
  }
  if (post && p == "/sim/send") {
    // The message may be any JSON value. It is written out again from the parsed form, so spacing
    // in the request does not reach the channel.
    const json::Value* m = body.is_object() ? body.get_object().if_contains("message") : nullptr;
    if (!m) return Refuse(400, "bad_request", "нет message");
    SendAll(deviceID, json::Write(*m));
    return ok(nullptr);
  }
  if (post && p == "/sim/channels/drop") {
    // Sessions has released mu by the time Drop runs, so a session that unregisters itself during
    // the drop can take the lock.
    for (auto& s : Sessions(deviceID)) s->Drop();
    return ok(nullptr);
  }
  if (post && p == "/sim/settings") {
    // The fields are read straight into the live options, so the lock covers the parsing too. The
    // next jobs answer and the next hello message pick up the new values.
    std::lock_guard lk(mu);
    auto r = json::ObjectReader(body)
                 .Field("pollSeconds", opts.PollSeconds)
                 .Field("helloPollSeconds", opts.HelloPollSeconds)
                 .Field("answerPings", answerPings)
                 .Finish();
    if (!r) return Refuse(400, "bad_request", r.error().Text());
    return ok(nullptr);
  }
  if (post && p == "/sim/faults") {
    auto f = readFault(body);
    if (!f) return Refuse(400, "bad_request", f.error().Text());
    std::lock_guard lk(mu);
    // Order matters: TakeFault uses the first entry whose prefix matches, so an earlier broad
    // prefix hides a later narrow one until it is used up.
    faults.push_back(*f);
    return ok(nullptr);
  }
  return Refuse(404, "not_found", "Нет такой команды симулятора");
}

}  // namespace zm::cabinetsim
