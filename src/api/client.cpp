/*
 * Carries the program's requests to the cabinet's server and signs them. Each public call builds
 * its path and body and hands them to one shared coroutine, which prepares the request, sends it
 * and turns the answer into data or an error; calls with a typed result then decode that data.
 * Preview and Connect go unsigned, because the secret comes only with Connect's answer; the other
 * calls fail at once while Secret is empty. The signing helpers also serve the push channel.
 */
#include "api/client.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "api/answer.hpp"
#include "api/signing.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "net/url.hpp"

namespace zm::api {
namespace {

namespace asio = boost::asio;

constexpr size_t kMaxBody = 32u << 20;

// Steps 7 to 10 of a call: the answer turned into its data or an error.
Result<json::Value> interpret(const net::HTTPResponse& resp) {
  return detail::Interpret(resp.Status, resp.Get("Location"), resp.Body);
}

// The address and headers of one sending; a signed request gets a fresh
// timestamp and nonce each time.
void prepare(net::HTTPRequest& req, const Client& c, const std::string& path, net::Query query, bool sign) {
  // The headers are replaced as a whole, and the URL below is too, so preparing a request again
  // leaves nothing of its earlier signature behind.
  req.Header = {{"Accept", "application/json"}, {"User-Agent", detail::UserAgent(c)}, {"X-App-Version", c.Version}};
  if (req.Body) req.Header.emplace_back("Content-Type", "application/json");
  if (sign) {
    // The query is not part of the signed text: for a poll with limit=5 the path is signed without
    // it. The nonce and timestamp are signed as fields of their own and then sent in the query.
    auto s = detail::Sign(c, req.Method, path, req.Body.value_or(""));
    query.emplace_back("nonce", s.Nonce);
    query.emplace_back("timestamp", s.Timestamp);
    req.Header.emplace_back("X-Device-Id", c.DeviceID);
    req.Header.emplace_back("Authorization", s.Authorization);
  }
  req.URL = c.BaseURL + path;
  if (!query.empty()) {
    req.URL.push_back('?');
    req.URL.append(net::EncodeQuery(std::move(query)));
  }
}

// One request as the server's API expects it; the answer's data (null when none).
asio::awaitable<Result<json::Value>> call(Client c, ScopePtr scope, std::string method, std::string path,
                                          net::Query query, bool sign, std::optional<json::Value> body) {
  if (sign && c.Secret.empty()) co_return Fail(ErrUnauthorized);
  net::HTTPRequest req{.Method = method, .MaxBody = kMaxBody};
  // The body is written to text once, so a resend signs and sends the same bytes. Without a body
  // no Content-Type is sent and the empty string is signed.
  if (body) req.Body = json::Write(*body);
  prepare(req, c, path, query, sign);
  // The server refuses a nonce it has seen, so a resend is signed anew.
  // The HTTP client keeps the request while it resends: the copy holds no
  // reference back to it.
  if (sign) {
    Client signer = c;
    signer.HTTP = nullptr;
    // The query captured here is still the caller's own, since prepare added the nonce and
    // timestamp to its copy. Each renewal therefore carries one such pair, not a growing row of
    // them.
    req.Renew = [signer, path, query](net::HTTPRequest& r) { prepare(r, signer, path, query, true); };
  }

  auto http = c.HTTP ? c.HTTP : net::NewHTTPClient({.Timeout = std::chrono::seconds(30)});
  auto op = http->Do(std::move(req), scope);
  auto resp = co_await std::move(op);
  // Only a request that brought no response counts as unreachable. When a response came but its
  // body failed, that error is passed on as it is, and the status is not interpreted.
  if (!resp) co_return Fail(Errorf("{}: {}", ErrUnreachable, resp.error()));
  if (resp->BodyError) co_return Fail(*resp->BodyError);
  co_return interpret(*resp);
}

// Null data is a valid answer and gives a default T, not an error. A caller that cannot do without
// some member has to check for it afterwards, as Connect does with the secret.
template <class T>
Result<T> decodeData(const json::Value& data) {
  T out{};
  if (data.is_null()) return out;
  if (auto r = Read(data, out); !r) return Fail(Errorf("неожиданные данные сервера: {}", r.error()));
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

namespace detail {

// The path goes in without its query, and the body must be the very bytes that are sent. The
// timestamp is in whole seconds, rounded down, from the client's own clock if it has one. Each
// call draws a new nonce, so a result serves one sending.
Signed Sign(const Client& c, std::string_view method, std::string_view path, std::string_view body) {
  Signed s;
  s.Timestamp = std::to_string(std::chrono::floor<std::chrono::seconds>((c.Now ? c.Now : WallNow)().time_since_epoch()).count());
  s.Nonce = Nonce(32);
  s.Authorization = "Device " + Signature(c.Secret, c.DeviceID, s.Timestamp, s.Nonce, method, path, body);
  return s;
}

std::string UserAgent(const Client& c) { return "ZenvirMostin/" + c.Version; }

}  // namespace detail

// Trailing slashes go because paths begin with one and are joined straight on: "host//" becomes
// "host", and a call then asks for "host/v2/...".
Client NewClient(std::string baseURL, std::string deviceID, std::string secret, std::string version) {
  while (baseURL.ends_with('/')) baseURL.pop_back();
  return Client{.BaseURL = std::move(baseURL),
                .DeviceID = std::move(deviceID),
                .Secret = std::move(secret),
                .Version = std::move(version),
                .HTTP = net::NewHTTPClient({.Timeout = std::chrono::seconds(30)}),
                .Now = WallNow};
}

// Computes an HMAC-SHA256 in hex, keyed with the secret, over six fields joined by "|". Device d,
// timestamp 1, nonce n, method "post" and path /p give "d|1|n|POST|/p|" followed by the hex
// SHA-256 of the body. An empty body still adds its hash, so the last field is never blank.
// Changing the order or the separator changes every signature.
std::string Signature(std::string_view secret, std::string_view deviceID, std::string_view timestamp,
                      std::string_view nonce, std::string_view method, std::string_view path, std::string_view body) {
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string text = fmt::format("{}|{}|{}|{}|{}|{}", deviceID, timestamp, nonce, upper, path, SHA256Hex(body));
  // The buffer has room for the longest digest OpenSSL knows; HMAC sets macLen to the length
  // really written, 32 bytes for SHA-256, and only those are turned into hex.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &macLen);
  return hex(mac, macLen);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::string Nonce(size_t n) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = RandomBytes(n);
  // Each random byte picks one of 62 letters: 200 % 62 is 14, which gives "O". The cast keeps
  // bytes above 127 from becoming negative where char is signed, which would spoil the index.
  for (auto& b : bytes) b = kLetters[static_cast<unsigned char>(b) % kLetters.size()];
  return bytes;
}

asio::awaitable<Result<api::Preview>> Client::Preview(ScopePtr scope, std::string linkToken) const {
  // An unsigned request has no X-Device-Id header, so the body has to name the device.
  json::Object body{{"deviceId", DeviceID}, {"linkToken", std::move(linkToken)}};
  std::optional<json::Value> payload = json::Value(std::move(body));
  auto data = co_await call(*this, scope, "POST", "/v2/device/link-preview", {}, false, std::move(payload));
  if (!data) co_return Fail(data.error());
  co_return decodeData<api::Preview>(*data);
}

// The secret is only returned; this client stays as it was, so signed calls need a client that has
// been given it.
asio::awaitable<Result<ConnectResult>> Client::Connect(ScopePtr scope, std::string initToken, std::string deviceName,
                                                       std::string verifier) const {
  json::Object body{{"deviceId", DeviceID}, {"deviceName", std::move(deviceName)}, {"deviceType", "connector"},
                    {"initToken", std::move(initToken)}};
  if (!verifier.empty()) body["verifier"] = std::move(verifier);
  std::optional<json::Value> payload = json::Value(std::move(body));
  auto data = co_await call(*this, scope, "POST", "/v2/device/connect", {}, false, std::move(payload));
  if (!data) co_return Fail(data.error());
  auto res = decodeData<ConnectResult>(*data);
  // This also catches an answer with no data at all, which decodes to a default result with an
  // empty secret.
  if (res && res->SecretToken.empty()) co_return Fail(Error("сервер не вернул секрет устройства"));
  co_return res;
}

asio::awaitable<Result<void>> Client::Revoke(ScopePtr scope) const {
  // An empty object is still a body: "{}" is sent with its Content-Type, and those two characters
  // are what the signature covers.
  std::optional<json::Value> payload = json::Value(json::Object{});
  auto data = co_await call(*this, scope, "POST", "/v2/device/revoke", {}, true, std::move(payload));
  if (!data) co_return Fail(data.error());
  co_return Ok();
}

asio::awaitable<Result<CompanyInfo>> Client::Company(ScopePtr scope) const {
  auto data = co_await call(*this, scope, "GET", "/v2/connector/company", {}, true, std::nullopt);
  if (!data) co_return Fail(data.error());
  co_return decodeData<CompanyInfo>(*data);
}

asio::awaitable<Result<std::vector<ServerPrinter>>> Client::SyncPrinters(ScopePtr scope,
                                                                        std::vector<PrinterReport> reports) const {
  json::Array list;
  for (const auto& r : reports) list.push_back(ToJSON(r));
  json::Object body{{"printers", std::move(list)}};
  std::optional<json::Value> payload = json::Value(std::move(body));
  auto data = co_await call(*this, scope, "PUT", "/v2/connector/printers", {}, true, std::move(payload));
  if (!data) co_return Fail(data.error());
  std::vector<ServerPrinter> out;
  // As in decodeData, null data is no error; it gives an empty list.
  if (data->is_null()) co_return out;
  if (auto r = json::ObjectReader(*data).Field("printers", out).Finish(); !r)
    co_return Fail(Errorf("неожиданные данные сервера: {}", r.error()));
  co_return out;
}

asio::awaitable<Result<JobBatch>> Client::PollJobs(ScopePtr scope, int limit) const {
  net::Query query{{"limit", std::to_string(limit)}};
  auto data = co_await call(*this, scope, "GET", "/v2/connector/jobs", std::move(query), true, std::nullopt);
  if (!data) co_return Fail(data.error());
  co_return decodeData<JobBatch>(*data);
}

// The job's number is part of the path, as in /v2/connector/jobs/42/result, and so is covered by
// the signature. An empty message is left out of the body. Success means the server accepted the
// report; any data in its answer is dropped.
asio::awaitable<Result<void>> Client::ReportJob(ScopePtr scope, int64_t jobID, std::string status,
                                                std::string message) const {
  json::Object body;
  if (!message.empty()) body["message"] = std::move(message);
  body["status"] = std::move(status);
  auto path = fmt::format("/v2/connector/jobs/{}/result", jobID);
  std::optional<json::Value> payload = json::Value(std::move(body));
  auto data = co_await call(*this, scope, "POST", path, {}, true, std::move(payload));
  if (!data) co_return Fail(data.error());
  co_return Ok();
}

asio::awaitable<Result<void>> Client::CreateIssue(ScopePtr scope, std::string message, std::string system) const {
  json::Object body{{"message", std::move(message)}, {"system", std::move(system)}, {"type", "problem"}};
  std::optional<json::Value> payload = json::Value(std::move(body));
  auto data = co_await call(*this, scope, "POST", "/v2/issue/create", {}, true, std::move(payload));
  if (!data) co_return Fail(data.error());
  co_return Ok();
}

asio::awaitable<Result<void>> Client::ReportLAN(ScopePtr scope, LANReport report) const {
  // The payload is a named optional, as in the calls above, and is moved into the coroutine, which
  // owns it while the request runs.
  std::optional<json::Value> payload = ToJSON(report);
  auto data = co_await call(*this, scope, "PUT", "/api/v3/connector/lan", {}, true, std::move(payload));
  if (!data) co_return Fail(data.error());
  co_return Ok();
}

}  // namespace zm::api
