// The cabinet's HTTP API as the program sees it: signatures checked on every
// signed route, answers in the envelope.
#include <charconv>

#include <fmt/format.h>

#include "api/client.hpp"
#include "cabinet-sim/impl.hpp"
#include "core/random.hpp"

namespace zm::cabinetsim {
namespace {

// Implements the device API, the state changes behind it and the C++ controls over one Impl.
// Handle sends /sim/ paths to Control, serves preview and connect unsigned, and passes the
// remaining requests through Authenticate before choosing a route. Codes and link tokens lead to
// Issue, which creates the device whose secret later signs its requests. Shared state is guarded
// by mu, which is not recursive: Issue and HandleLink expect it held, while Sessions, SendAll and
// the other Impl operations here take it themselves and must be called without it.
std::string header(const Request& req, const std::string& name) {
  auto it = req.Header.find(name);
  return it == req.Header.end() ? "" : it->second;
}

std::string query(const Request& req, const std::string& name) {
  auto it = req.Query.find(name);
  return it == req.Query.end() ? "" : it->second;
}

// The whole text must be a decimal number: "12x", "+5", an empty string and a value beyond 64 bits
// give nullopt, while "-5" is accepted.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<json::Object> bodyObject(const Request& req) {
  auto v = json::Parse(req.Body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("тело запроса должно быть объектом"));
  return v->get_object();
}

// A missing key and a value that is not a string both read as "", so callers check just for
// emptiness.
std::string field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

Reply ok(json::Value data) { return {200, OkBody(std::move(data))}; }

Reply badRequest(std::string message) { return Refuse(400, "bad_request", std::move(message)); }

}  // namespace

std::string OkBody(json::Value data) {
  return json::Write(json::Object{{"status", true}, {"data", std::move(data)}, {"error", nullptr}, {"message", ""}});
}

// The extra fields go inside "error", next to the code, and replace a standard field of the same
// name. The status appears both as the HTTP status and in the body.
Reply Refuse(int status, std::string code, std::string message, json::Object extra) {
  json::Object err{{"status", status}, {"code", code}, {"message", message}};
  for (auto& kv : extra) err[kv.key()] = kv.value();
  return {status, json::Write(json::Object{{"status", false}, {"data", nullptr}, {"error", std::move(err)}, {"message", message}})};
}

// Checks run in a fixed order: device, signature, time, nonce, revocation. A request that fails an
// earlier check does not use up its nonce. The lock is released on return, so callers lock again
// for their own work.
std::variant<std::string, Reply> Server::Impl::Authenticate(const Request& req) {
  std::string deviceID = header(req, "x-device-id");
  std::string auth = header(req, "authorization");
  std::string ts = query(req, "timestamp"), nonce = query(req, "nonce");
  std::lock_guard lk(mu);
  auto dev = devices.find(deviceID);
  if (deviceID.empty() || dev == devices.end())
    return Refuse(401, "device_unknown", "Устройство не найдено");
  if (!auth.starts_with("Device ")) return Refuse(401, "unauthorized", "Нет подписи запроса");
  // Path carries no query, so the timestamp and nonce go in separately; changing either one breaks
  // the signature.
  std::string expected = api::Signature(dev->second.Secret, deviceID, ts, nonce, req.Method, req.Path, req.Body);
  // 7 skips the "Device " scheme and its space.
  if (auth.substr(7) != expected) return Refuse(401, "bad_signature", "Подпись запроса не сходится");
  auto t = number(ts);
  Time now = WallNow();
  // The difference counts both ways: with the default Skew a clock 4 minutes ahead or behind
  // passes and one 6 minutes off does not.
  if (!t || std::chrono::abs(now - Time(std::chrono::seconds(*t))) > opts.Skew)
    return Refuse(401, "stale_request", "Время запроса расходится с сервером");
  if (nonce.size() < 16 || nonces.contains(nonce)) return Refuse(401, "replayed_request", "Запрос уже был");
  // Remembered as long as its timestamp would pass.
  std::erase_if(nonces, [&](const auto& kv) { return now - kv.second > 2 * opts.Skew; });
  // The purge above waits twice Skew because a request stamped 5 minutes ahead still passes 10
  // minutes later. Storing the nonce before the check below means a revoked device's request uses
  // it up too.
  nonces.emplace(nonce, now);
  // Tested last, so the company name and time go just to a request with a valid signature. The
  // device must stay in the map for this answer; an erased one gets "device_unknown".
  if (dev->second.Revoked)
    return Refuse(401, "device_revoked", "Устройство отключено в кабинете",
                  {{"companyName", dev->second.CompanyName}, {"revokedAt", dev->second.RevokedAt}});
  return deviceID;
}

Reply Server::Impl::Handle(const Request& req) {
  if (req.Path.starts_with("/sim/")) return Control(req);
  const std::string& p = req.Path;
  const std::string& m = req.Method;

  // These two come before Authenticate because a device that is still connecting has no secret to
  // sign with.
  if (m == "POST" && (p == "/v2/device/link-preview" || p == "/v2/device/connect")) {
    auto body = bodyObject(req);
    if (!body) return badRequest(body.error().Text());
    // The same token arrives as "initToken" on connect and as "linkToken" on preview.
    std::string token = field(*body, p.ends_with("connect") ? "initToken" : "linkToken");
    std::string deviceID = field(*body, "deviceId");
    if (deviceID.empty()) return badRequest("нет deviceId");
    // One lock spans the lookup, the used mark and Issue, so two connects at once cannot both
    // spend the same code.
    std::lock_guard lk(mu);
    if (auto linked = HandleLink(req, token, *body)) return *linked;
    auto code = codes.find(token);
    if (code == codes.end() || code->second.used)
      return Refuse(400, "invalid_token", "Код подключения не найден или уже использован");
    const CodeRequest& c = code->second.company;
    // A preview leaves the code unused, so it can be repeated until the connect.
    if (p.ends_with("link-preview"))
      return ok(api::ToJSON(api::Preview{c.CompanyID, c.CompanyName, c.CompanyINN, c.UserEmail, "production"}));
    code->second.used = true;
    DeviceState d = Issue(deviceID, field(*body, "deviceName"), c);
    return ok(api::ToJSON(api::ConnectResult{d.Secret, c.CompanyName, c.CompanyINN, c.CompanyID, c.UserEmail}));
  }

  auto who = Authenticate(req);
  if (auto* refusal = std::get_if<Reply>(&who)) return *refusal;
  const std::string deviceID = std::get<std::string>(who);

  if (m == "POST" && p == "/v2/device/revoke") {
    {
      // The inner block frees mu before Sessions locks it again. The revocation is recorded before
      // the erase because it reads the company from the entry.
      std::lock_guard lk(mu);
      if (auto d = devices.find(deviceID); d != devices.end()) {
        revocations.push_back({deviceID, d->second.CompanyID, d->second.CompanyName});
        devices.erase(d);
      }
    }
    for (auto& s : Sessions(deviceID)) s->Drop();
    return ok(nullptr);
  }
  if (m == "GET" && p == "/v2/connector/company") {
    std::lock_guard lk(mu);
    const auto& d = devices.at(deviceID);
    return ok(api::ToJSON(api::CompanyInfo{d.CompanyID, d.CompanyName, d.CompanyINN}));
  }
  if (m == "PUT" && p == "/v2/connector/printers") {
    auto body = bodyObject(req);
    std::vector<api::PrinterReport> reports;
    if (!body) return badRequest(body.error().Text());
    if (auto r = json::ObjectReader(*body).Field("printers", reports).Finish(); !r) return badRequest(r.error().Text());
    std::lock_guard lk(mu);
    auto& d = devices.at(deviceID);
    // The new list replaces the old one. The body was parsed before this point, so a malformed
    // report leaves the previous list in place.
    d.Printers = reports;
    ++d.PrinterReports;
    json::Array list;
    // Ids are not kept between reports: if the first report has two printers they get 1 and 2, and
    // sending the same two again gives 3 and 4.
    for (const auto& r : reports) list.push_back(api::ToJSON(api::ServerPrinter{nextPrinter++, r.Key, r.Name, r.Language, r.DPI}));
    return ok(json::Object{{"printers", std::move(list)}});
  }
  if (m == "GET" && p == "/v2/connector/jobs") {
    // A missing or unreadable limit means 5.
    int limit = static_cast<int>(number(query(req, "limit")).value_or(5));
    Time now = WallNow();
    std::lock_guard lk(mu);
    ++devices.at(deviceID).Polls;
    json::Array list;
    // The map is ordered by id, so older jobs go out first.
    for (auto& [id, j] : jobs) {
      if (static_cast<int>(list.size()) >= limit) break;
      // With the default Lease a job handed out at 10:00:00 is skipped at 10:01:00 and goes out
      // again at 10:02:01 if no result came. Jobs marked done or failed are never due.
      bool due = j.Status == "queued" || (j.Status == "sent" && now - leasedAt[id] > opts.Lease);
      if (j.DeviceID != deviceID || !due) continue;
      j.Status = "sent";
      // The device sees 1 on the first handout and 2 on the next.
      j.Job.Attempts = ++j.Deliveries;
      leasedAt[id] = now;
      list.push_back(api::ToJSON(j.Job));
    }
    return ok(json::Object{{"jobs", std::move(list)}, {"pollSeconds", opts.PollSeconds}});
  }
  if (m == "POST" && p.starts_with("/v2/connector/jobs/") && p.ends_with("/result")) {
    // 19 is the length of "/v2/connector/jobs/" and 7 that of "/result";
    // "/v2/connector/jobs/1001/result" leaves 1001.
    auto id = number(std::string_view(p).substr(19, p.size() - 19 - 7));
    auto body = bodyObject(req);
    if (!body) return badRequest(body.error().Text());
    std::string status = field(*body, "status");
    if (status != "done" && status != "failed") return badRequest("status должен быть done или failed");
    std::lock_guard lk(mu);
    auto j = id ? jobs.find(*id) : jobs.end();
    // An unreadable id, an unknown job and another device's job get the same answer.
    if (j == jobs.end() || j->second.DeviceID != deviceID) return Refuse(404, "job_not_found", "Задание не найдено");
    // Leaving "sent" stops further handouts. A repeated report overwrites the status and message
    // and still raises Results.
    j->second.Status = status;
    j->second.Message = field(*body, "message");
    ++j->second.Results;
    return ok(nullptr);
  }
  if (m == "POST" && p == "/v2/issue/create") {
    auto body = bodyObject(req);
    if (!body) return badRequest(body.error().Text());
    std::lock_guard lk(mu);
    devices.at(deviceID).Issues.push_back(field(*body, "message"));
    devices.at(deviceID).IssueTexts.push_back(field(*body, "system"));
    // The id is the issue's position in this device's list, starting at 1.
    return ok(json::Object{{"id", static_cast<int64_t>(devices.at(deviceID).Issues.size())}});
  }
  if (m == "PUT" && p == "/api/v3/connector/lan") {
    api::LANReport lan;
    if (auto r = json::Decode(req.Body, lan); !r) return badRequest(r.error().Text());
    std::lock_guard lk(mu);
    devices.at(deviceID).LAN = lan;
    return ok(nullptr);
  }
  return Refuse(404, "not_found", "Нет такого метода");
}

// Call with mu held. nullopt means the token is not a link, and Handle then looks it up among the
// codes; a Reply is final, even when it is a refusal.
std::optional<Reply> Server::Impl::HandleLink(const Request& req, const std::string& token, const json::Object& body) {
  auto link = links.find(token);
  if (link == links.end()) return std::nullopt;
  if (link->second.used) return Refuse(400, "invalid_token", "Запрос на подключение уже использован");
  const LinkRequest& l = link->second.request;
  const CodeRequest& c = l.Company;
  if (req.Path.ends_with("link-preview"))
    return ok(api::ToJSON(api::Preview{c.CompanyID, c.CompanyName, c.CompanyINN, c.UserEmail, l.Environment}));
  // Placed after the preview branch, so an expired link can still be previewed and fails at
  // connect. It is not marked used and keeps giving this answer.
  if (l.Expired) return Refuse(400, "expired", "Запрос на подключение устарел");
  // A wrong verifier does not spend the link, so the right one can still follow.
  if (api::SHA256Hex(field(body, "verifier")) != l.Challenge)
    return Refuse(400, "bad_verifier", "Проверочный код не совпадает с запросом");
  link->second.used = true;
  DeviceState d = Issue(field(body, "deviceId"), field(body, "deviceName"), c);
  return ok(api::ToJSON(api::ConnectResult{d.Secret, c.CompanyName, c.CompanyINN, c.CompanyID, c.UserEmail}));
}

// Call with mu held. An existing device with this id is replaced whole: it gets a new secret, its
// counters return to zero and a revocation is cleared, which is how a revoked computer connects
// again.
DeviceState Server::Impl::Issue(const std::string& deviceID, const std::string& deviceName, const CodeRequest& c) {
  DeviceState d{.DeviceID = deviceID, .DeviceName = deviceName, .Secret = randomID(32),
                .CompanyID = c.CompanyID, .CompanyName = c.CompanyName, .CompanyINN = c.CompanyINN};
  devices[deviceID] = d;
  return d;
}

// The first matching fault wins, in the order added. With Count 2 the first match leaves 1 and the
// second removes the entry; a Count of 0 still fires once. An empty prefix matches any path.
std::optional<Fault> Server::Impl::TakeFault(std::string_view path) {
  std::lock_guard lk(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!path.starts_with(it->PathPrefix)) continue;
    Fault f = *it;
    if (--it->Count <= 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

std::string Server::Impl::HelloMessage() const {
  std::lock_guard lk(mu);
  return json::Write(json::Object{{"type", "hello"}, {"pollSeconds", opts.HelloPollSeconds}});
}

std::string Server::Impl::IssueCode(const CodeRequest& req) {
  std::string code = randomID(12);
  // The prefix becomes part of the key, so the device must send the code back together with it.
  if (!req.Prefix.empty()) code = req.Prefix + ":" + code;
  std::lock_guard lk(mu);
  codes[code] = {req, false};
  return code;
}

std::string Server::Impl::AddDevice(const std::string& deviceID, const CodeRequest& c) {
  std::lock_guard lk(mu);
  return Issue(deviceID, "Компьютер", c).Secret;
}

std::string Server::Impl::CreateLinkToken(const LinkRequest& req) {
  std::string token = "link-" + randomID(16);
  std::lock_guard lk(mu);
  links[token] = {req, false};
  return token;
}

// The job's own ID and Attempts are overwritten. It is stored before the channels are told, so a
// device that polls at once finds it.
int64_t Server::Impl::QueueJob(const std::string& deviceID, api::Job job) {
  int64_t id;
  {
    // The block ends before SendAll, which locks mu again through Sessions.
    std::lock_guard lk(mu);
    id = job.ID = nextJob++;
    job.Attempts = 0;
    jobs[id] = {deviceID, std::move(job), "queued", "", 0};
  }
  SendAll(deviceID, R"({"type":"jobs"})");
  return id;
}

// Unlike the device's own revoke route, this keeps the entry so later requests can be told
// "device_revoked". An unknown id does nothing.
void Server::Impl::Revoke(const std::string& deviceID) {
  {
    std::lock_guard lk(mu);
    auto d = devices.find(deviceID);
    if (d == devices.end()) return;
    d->second.Revoked = true;
    d->second.RevokedAt = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(WallNow()), 0);
  }
  for (auto& s : Sessions(deviceID)) s->Drop();
}

void Server::Impl::Register(const std::string& deviceID, std::weak_ptr<ChannelSession> s) {
  std::lock_guard lk(mu);
  // A weak pointer, so the map does not keep a closed session alive.
  channels.emplace(deviceID, std::move(s));
  if (auto d = devices.find(deviceID); d != devices.end()) ++d->second.Channels;
}

void Server::Impl::Unregister(const std::string& deviceID) {
  std::lock_guard lk(mu);
  // Clears expired entries of any device. The closing session's own entry goes only if its last
  // owner is already gone; otherwise it stays until a later call.
  std::erase_if(channels, [](const auto& kv) { return kv.second.expired(); });
  if (auto d = devices.find(deviceID); d != devices.end()) --d->second.Channels;
}

// The strong pointers keep the sessions alive while the caller uses them after the lock is
// released.
std::vector<std::shared_ptr<ChannelSession>> Server::Impl::Sessions(const std::string& deviceID) {
  std::vector<std::shared_ptr<ChannelSession>> out;
  std::lock_guard lk(mu);
  auto [b, e] = channels.equal_range(deviceID);
  for (auto it = b; it != e; ++it)
    if (auto s = it->second.lock()) out.push_back(std::move(s));
  return out;
}

void Server::Impl::SendAll(const std::string& deviceID, const std::string& text) {
  for (auto& s : Sessions(deviceID)) s->Send(text);
}

// The C++ controls.

std::string Server::IssueCode(CodeRequest req) { return impl_->IssueCode(req); }
std::string Server::CreateLinkToken(LinkRequest req) { return impl_->CreateLinkToken(req); }
std::string Server::AddDevice(const std::string& deviceID, const CodeRequest& company) {
  return impl_->AddDevice(deviceID, company);
}
// AddDevice locks mu itself, so the known secret replaces the random one under a second lock.
void Server::AddDeviceWithSecret(const std::string& deviceID, const std::string& secret, const CodeRequest& company) {
  impl_->AddDevice(deviceID, company);
  std::lock_guard lk(impl_->mu);
  impl_->devices.at(deviceID).Secret = secret;
}
int64_t Server::QueueJob(const std::string& deviceID, api::Job job) { return impl_->QueueJob(deviceID, std::move(job)); }
void Server::Revoke(const std::string& deviceID) { impl_->Revoke(deviceID); }

void Server::RevokeTerminal(const std::string& deviceID, const std::string& terminalID) {
  impl_->SendAll(deviceID, json::Write(json::Object{{"type", "tsd.revoke"}, {"deviceId", terminalID}}));
}

void Server::Send(const std::string& deviceID, const json::Value& message) { impl_->SendAll(deviceID, json::Write(message)); }

void Server::DropChannels(const std::string& deviceID) {
  for (auto& s : impl_->Sessions(deviceID)) s->Drop();
}

void Server::SetAnswerPings(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->answerPings = on;
}

void Server::SetPollSeconds(int s) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.PollSeconds = s;
}

void Server::SetLease(Duration d) {
  std::lock_guard lk(impl_->mu);
  // Compared at each poll, so it also applies to jobs already handed out.
  impl_->opts.Lease = d;
}

void Server::SetHelloPollSeconds(int s) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.HelloPollSeconds = s;
}

void Server::AddFault(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

// Returns a copy taken under the lock; later changes do not show in it.
std::optional<DeviceState> Server::Device(const std::string& deviceID) const {
  std::lock_guard lk(impl_->mu);
  auto d = impl_->devices.find(deviceID);
  if (d == impl_->devices.end()) return std::nullopt;
  return d->second;
}

std::vector<JobState> Server::Jobs() const {
  std::lock_guard lk(impl_->mu);
  std::vector<JobState> out;
  for (const auto& [id, j] : impl_->jobs) out.push_back(j);
  return out;
}

std::vector<Revocation> Server::Revocations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->revocations;
}

std::optional<JobState> Server::Job(int64_t id) const {
  std::lock_guard lk(impl_->mu);
  auto j = impl_->jobs.find(id);
  if (j == impl_->jobs.end()) return std::nullopt;
  return j->second;
}

}  // namespace zm::cabinetsim
