/*
 * Checks the server client without a network: FakeHTTP records the requests the client builds and
 * hands back a prepared answer, and ClientTest wires it in together with a fixed clock. A typical
 * test sets the answer, runs one call to its end on ioc, then looks at the recorded request or at
 * the result. The only random part of a signed request is its nonce, so tests read it back from
 * the URL and recompute the signature around it. Signatures, nonces, connect codes and channel
 * messages are tested as plain functions.
 */
#include <limits>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/channel.hpp"
#include "api/client.hpp"
#include "net/dial.hpp"
#include "core/random.hpp"
#include "support/coro.hpp"

namespace zm::api {
namespace {

namespace asio = boost::asio;
using zm::testing::RunCoro;

// Keeps every request and gives the one answer it was told to.
class FakeHTTP : public net::HTTPClient {
 public:
  // The scope is left unnamed and untouched, which lets the tests pass nullptr for it.
  asio::awaitable<Result<net::HTTPResponse>> Do(net::HTTPRequest req, ScopePtr) override {
    seen.push_back(std::move(req));
    // answer is a member, so it is copied out and the same answer serves later calls until a test
    // replaces it.
    co_return answer;
  }
  // Sets no headers and no body error; tests that need those, or a failed transport, assign answer
  // directly.
  void Answer(int status, std::string body) { answer = net::HTTPResponse{.Status = status, .Body = std::move(body)}; }

  std::vector<net::HTTPRequest> seen;
  Result<net::HTTPResponse> answer = net::HTTPResponse{.Status = 200, .Body = R"({"status":true,"data":null})"};
};

// Shows up as "1700000000" in the expected URLs and signatures, so those texts must change with
// it.
constexpr int64_t kNow = 1'700'000'000;

struct ClientTest : ::testing::Test {
  ClientTest() {
    // The trailing slash is deliberate: the expected URLs below have a single slash after the
    // host, so they also check that it is dropped.
    client = NewClient("https://api.example.test/", "dev-1", "secret", "1.5.0");
    client.HTTP = http;
    client.Now = [] { return Time(std::chrono::seconds(kNow)); };
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return RunCoro(ioc, std::move(op));
  }
  std::string header(const net::HTTPRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.Header)
      if (k == name) return v;
    return "<none>";
  }
  // The nonce the client put into the query.
  std::string nonceOf(const net::HTTPRequest& r) {
    // "nonce=" is 6 characters long and the nonce 32, so the value is cut from at + 6 whatever
    // follows it. A request without a nonce, as in the unsigned calls, gives an empty string.
    auto at = r.URL.find("nonce=");
    return at == std::string::npos ? "" : r.URL.substr(at + 6, 32);
  }

  asio::io_context ioc;
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  Client client;
};

// The other tests compute the header they expect with this same Signature function, so a change in
// the scheme would slip past them; these fixed digests are what catches it. The first covers a GET
// with an empty body, the second a body, a lower-case method and a Cyrillic secret.
TEST(Signature, MatchesKnownVectors) {
  EXPECT_EQ(Signature("s3cr3t", "0123456789abcdef0123456789abcdef", "1700000000", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", "GET",
                      "/v2/connector/jobs", ""),
            "5553aab1eaaf027e846247ca03a941d8fcc4dbf35a64b86848c3752b5c272a63");
  // The method is upper-cased; the secret is used as its UTF-8 bytes.
  EXPECT_EQ(Signature("секрет", "dev-1", "1714557600", "nonce0123456789abcdefghijklmnopq", "post",
                      "/v2/connector/jobs/42/result", R"({"status":"done"})"),
            "137bcfe44221186454e4c39dc819b93c19b48042596225db4bac86337f73e0e0");
}

// Byte i is i * 31 cut to 8 bits, and the sequence starts anew with every call.
bool countingSource(unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 31);
  return true;
}

TEST(Nonce, MapsEachRandomByteOntoLettersAndDigits) {
  // The source is shared by the whole process, so it is put back right after the one call that
  // needs it. Left in place, it would fill a and b below with the same bytes and the check that
  // they differ would fail.
  SetRandomSource(countingSource);
  std::string n = Nonce(9);
  SetRandomSource(nullptr);
  // Bytes 0, 31, 62, 93, 124, 155, 186, 217, 248 mod 62.
  EXPECT_EQ(n, "AfAfAfAfA");
  std::string a = Nonce(32), b = Nonce(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

// An interval of any size must not cost the jobs that came with it: 5000000000 does not fit 32
// bits and is kept, 2^64 - 1 is capped at the int64 maximum, and -1 is passed on for the caller to
// deal with. A value that is not a number does fail the poll.
TEST_F(ClientTest, PollSecondsBeyond32BitsDoNotFailThePoll) {
  struct Case {
    std::string seconds;
    int64_t want;
  };
  std::vector<Case> cases{
      {"5000000000", 5'000'000'000},
      {"18446744073709551615", std::numeric_limits<int64_t>::max()},  // beyond 64 signed bits
      {"-1", -1},
  };
  for (const auto& c : cases) {
    // The digits are pasted in as text, so the number reaches the parser exactly as written in the
    // case.
    http->Answer(200, R"({"status":true,"data":{"jobs":[{"id":1,"payloadBase64":"eA=="}],"pollSeconds":)" + c.seconds + "}}");
    auto r = run(client.PollJobs(nullptr, 5));
    // gtest evaluates the streamed part only when the check fails, so r.error() is not touched on
    // a good result.
    ASSERT_TRUE(r) << c.seconds << ": " << r.error().Text();
    EXPECT_EQ(r->Jobs.size(), 1u) << c.seconds;
    EXPECT_EQ(r->PollSeconds, c.want) << c.seconds;
  }
  http->Answer(200, R"({"status":true,"data":{"jobs":[],"pollSeconds":"soon"}})");
  auto bad = run(client.PollJobs(nullptr, 5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "неожиданные данные сервера: поле «pollSeconds»: ожидалось: целое число, получено: строка");
}

TEST_F(ClientTest, SignedGetPutsTheQueryInNameOrderAndSignsThePathAlone) {
  http->Answer(200, R"({"status":true,"data":{"jobs":[],"pollSeconds":7}})");
  auto r = run(client.PollJobs(nullptr, 5));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PollSeconds, 7);
  ASSERT_EQ(http->seen.size(), 1u);
  const auto& req = http->seen[0];
  // The nonce differs from run to run, so the expected URL and signature are built around the one
  // actually sent.
  std::string nonce = nonceOf(req);
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.URL, "https://api.example.test/v2/connector/jobs?limit=5&nonce=" + nonce + "&timestamp=1700000000");
  EXPECT_FALSE(req.Body);
  // 32 * 1024 * 1024 bytes, that is 32 MiB.
  EXPECT_EQ(req.MaxBody, 33'554'432u);
  // The whole set is compared, so a header added to signed requests fails here until it is listed.
  // The signature takes the path without the query, though the nonce and timestamp travel in that
  // query.
  net::Headers want{{"Accept", "application/json"},
                    {"User-Agent", "ZenvirMostin/1.5.0"},
                    {"X-App-Version", "1.5.0"},
                    {"X-Device-Id", "dev-1"},
                    {"Authorization", "Device " + Signature("secret", "dev-1", "1700000000", nonce, "GET",
                                                            "/v2/connector/jobs", "")}};
  EXPECT_EQ(req.Header, want);
}

// Pins the exact bytes of each body, which matter because the signature covers them. Most objects
// have their names in alphabetical order, but the printer and LAN records keep a fixed order of
// their own.
TEST_F(ClientTest, BodiesAreCompactJSONWithNamesInOrder) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<Result<void>>()> call;
    std::string method, path, body;
    bool signed_;
  };
  // Turns a Result of some type into Result<void>, so that calls with different return types fit
  // the one call field. The error is passed on and the value dropped. op is taken by value so that
  // the coroutine owns the operation it awaits.
  auto drop = [](auto op) -> asio::awaitable<Result<void>> {
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    co_return Ok();
  };
  // The two offsets and CompressLarge are left unset on purpose: the expected body still lists
  // them as 0 and false, whereas an empty message or verifier is left out of its body.
  PrinterReport report{.Key = "spooler:Godex", .Name = "Godex", .Kind = "spooler", .Language = "ezpl", .DPI = 203,
                       .Darkness = 8, .Speed = 4, .GapMm = 2, .Direction = 1, .LabelWidthMm = 58.5, .LabelHeightMm = 30};
  std::vector<Case> cases{
      {"report failed", [&] { return client.ReportJob(nullptr, 42, "failed", "нет бумаги"); }, "POST",
       "/v2/connector/jobs/42/result", R"({"message":"нет бумаги","status":"failed"})", true},
      {"report done", [&] { return client.ReportJob(nullptr, 42, "done", ""); }, "POST", "/v2/connector/jobs/42/result",
       R"({"status":"done"})", true},
      {"connect", [&] { return drop(client.Connect(nullptr, "tok", "ПК", "")); }, "POST", "/v2/device/connect",
       R"({"deviceId":"dev-1","deviceName":"ПК","deviceType":"connector","initToken":"tok"})", false},
      {"connect with verifier", [&] { return drop(client.Connect(nullptr, "tok", "ПК", "v1")); }, "POST",
       "/v2/device/connect",
       R"({"deviceId":"dev-1","deviceName":"ПК","deviceType":"connector","initToken":"tok","verifier":"v1"})", false},
      {"preview", [&] { return drop(client.Preview(nullptr, "tok")); }, "POST", "/v2/device/link-preview",
       R"({"deviceId":"dev-1","linkToken":"tok"})", false},
      {"revoke", [&] { return client.Revoke(nullptr); }, "POST", "/v2/device/revoke", "{}", true},
      {"issue", [&] { return client.CreateIssue(nullptr, "не печатает", "linux"); }, "POST", "/v2/issue/create",
       R"({"message":"не печатает","system":"linux","type":"problem"})", true},
      {"no printers", [&] { return drop(client.SyncPrinters(nullptr, {})); }, "PUT", "/v2/connector/printers",
       R"({"printers":[]})", true},
      {"one printer", [&] { return drop(client.SyncPrinters(nullptr, {report})); }, "PUT", "/v2/connector/printers",
       R"({"printers":[{"key":"spooler:Godex","name":"Godex","kind":"spooler","language":"ezpl","dpi":203,"darkness":8,)"
       R"("speed":4,"gapMm":2,"direction":1,"offsetXDots":0,"offsetYDots":0,"labelWidthMm":58.5,"labelHeightMm":30,)"
       R"("compressLarge":false}]})",
       true},
      {"lan", [&] { return client.ReportLAN(nullptr, {{"192.168.1.5"}, 38443, "ab:cd", true}); }, "PUT",
       "/api/v3/connector/lan", R"({"addresses":["192.168.1.5"],"port":38443,"fingerprint":"ab:cd","stationEnabled":true})",
       true},
      {"company", [&] { return drop(client.Company(nullptr)); }, "GET", "/v2/connector/company", "", true},
  };
  for (const auto& c : cases) {
    // Without this the requests of earlier cases would pile up and the count of one below would
    // fail.
    http->seen.clear();
    // Connect treats an answer without a device secret as an error, so its cases need one; the
    // other calls accept null data.
    if (c.name.starts_with("connect")) http->Answer(200, R"({"status":true,"data":{"secretToken":"s"}})");
    else http->Answer(200, R"({"status":true,"data":null})");
    auto r = run(c.call());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_EQ(http->seen.size(), 1u) << c.name;
    const auto& req = http->seen[0];
    EXPECT_EQ(req.Method, c.method) << c.name;
    EXPECT_EQ(req.URL.substr(0, req.URL.find('?')), "https://api.example.test" + c.path) << c.name;
    EXPECT_EQ(req.Body.value_or(""), c.body) << c.name;
    // A call without a body must not name a content type; Revoke has one, the two bytes {}.
    EXPECT_EQ(header(req, "Content-Type"), c.body.empty() ? "<none>" : "application/json") << c.name;
    // Signed calls are checked against their own nonce, method, path and body. The pairing calls,
    // made before there is a secret, must carry neither the header nor a query.
    if (c.signed_) {
      EXPECT_EQ(header(req, "Authorization"),
                "Device " + Signature("secret", "dev-1", "1700000000", nonceOf(req), c.method, c.path, c.body))
          << c.name;
    } else {
      EXPECT_EQ(header(req, "Authorization"), "<none>") << c.name;
      EXPECT_EQ(req.URL.find('?'), std::string::npos) << c.name;
    }
  }
}

// The missing secret is noticed before anything goes out, and the error is the same
// ErrUnauthorized that a 401 gives, so callers can handle both in one place.
TEST_F(ClientTest, SignedCallsWithoutASecretSendNothing) {
  client.Secret = "";
  auto r = run(client.PollJobs(nullptr, 5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnauthorized));
  auto ch = run(client.DialChannel(nullptr));
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().Is(ErrUnauthorized));
  EXPECT_TRUE(http->seen.empty());
  // The pairing calls need no secret.
  EXPECT_TRUE(run(client.Preview(nullptr, "tok")));
}

// Feeds one call a table of answers and checks both the text and the type of each error. A 401
// means revoked for the codes device_unknown and device_revoked and unauthorized otherwise; a 403
// is an API error unless its message asks for a login to the cabinet. A 200 with status false
// still fails, while an empty 200 or a 204 succeeds. Lists of messages are joined with "; ", a
// message of another shape gives way to the status text, and field names match in any case, as the
// 422 row shows.
TEST_F(ClientTest, AnswersBecomeResultsOrTypedErrors) {
  enum Kind { kOk, kRevoked, kUnauthorized, kAPI, kOther };
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string text;
    // Read for kAPI rows only, as is code; the other rows leave both at their defaults.
    int apiStatus = 0;
    std::string code = "";
  };
  std::vector<Case> cases{
      {200, R"({"status":true,"data":{"jobs":[],"pollSeconds":3}})", kOk, ""},
      {200, "", kOk, ""},
      {401, R"({"status":false,"error":{"code":"device_unknown","companyName":"ООО «Ромашка»","revokedAt":"2024-05-01"}})",
       kRevoked, "этот компьютер отключили в кабинете"},
      {401, R"({"error":{"code":"device_revoked"}})", kRevoked, "этот компьютер отключили в кабинете"},
      {401, R"({"error":{"code":"bad_signature"}})", kUnauthorized, "устройство не авторизовано"},
      {401, "", kUnauthorized, "устройство не авторизовано"},
      {401, "<html>", kUnauthorized, "устройство не авторизовано"},
      {200, R"({"status":false,"error":{"message":"Лимит заданий исчерпан"}})", kAPI, "Лимит заданий исчерпан", 200},
      {403, R"({"status":false,"message":"Требуется вход в кабинет"})", kUnauthorized,
       "устройство не авторизовано: устройство удалено из кабинета"},
      {403, R"({"status":false,"message":"Нет доступа"})", kAPI, "Нет доступа", 403},
      {500, "", kAPI, "сервер ответил 500", 500},
      {502, "<html>Bad Gateway</html>", kAPI, "сервер ответил 502", 502},
      {400, R"({"status":false,"message":["Неверный ключ","Неверный язык"]})", kAPI, "Неверный ключ; Неверный язык", 400},
      {400, R"({"status":false,"message":{"text":"?"}})", kAPI, "сервер ответил 400", 400},
      {422, R"({"error":{"STATUS":422,"Code":"bad_printer","MESSAGE":"Принтер не найден"}})", kAPI, "Принтер не найден",
       422, "bad_printer"},
      {204, "", kOk, ""},
      // The client follows no redirect: nothing was carried out, whatever the body says.
      {302, "", kAPI, "сервер ответил 302: перенаправление не выполняется", 302},
      {301, R"({"status":true,"data":{"jobs":[],"pollSeconds":3}})", kAPI,
       "сервер ответил 301: перенаправление не выполняется", 301},
      {304, "", kAPI, "сервер ответил 304: перенаправление не выполняется", 304},
      {199, "", kAPI, "сервер ответил 199", 199},
      {200, "<html>", kOther, "неожиданный ответ сервера: "},
      {200, R"({"status":true,"data":{"jobs":"много"}})", kOther, "неожиданные данные сервера: "},
  };
  for (const auto& c : cases) {
    http->Answer(c.status, c.body);
    auto r = run(client.PollJobs(nullptr, 5));
    std::string label = std::to_string(c.status) + " " + c.body;
    if (c.kind == kOk) {
      EXPECT_TRUE(r) << label << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << label;
    const Error& e = r.error();
    // For kOther the text goes on with details of the parse failure, so only its beginning is
    // compared.
    if (c.kind == kOther) EXPECT_TRUE(e.Text().starts_with(c.text)) << label << ": " << e.Text();
    else EXPECT_EQ(e.Text(), c.text) << label;
    // Each property is compared with the expected kind in both directions, so an error that also
    // matches a type it should not is caught. A revoked error has to count as unauthorized too,
    // which lets code that knows only ErrUnauthorized still react to it.
    EXPECT_EQ(e.Is(ErrUnauthorized), c.kind == kRevoked || c.kind == kUnauthorized) << label;
    EXPECT_EQ(e.As<RevokedError>() != nullptr, c.kind == kRevoked) << label;
    EXPECT_EQ(e.As<APIError>() != nullptr, c.kind == kAPI) << label;
    if (c.kind == kAPI) {
      EXPECT_EQ(e.As<APIError>()->Status, c.apiStatus) << label;
      EXPECT_EQ(e.As<APIError>()->Code, c.code) << label;
    }
  }
  http->Answer(401, R"({"error":{"code":"device_unknown","companyName":"ООО «Ромашка»","revokedAt":"2024-05-01"}})");
  auto revoked = run(client.PollJobs(nullptr, 5));
  ASSERT_TRUE(revoked.error().As<RevokedError>());
  EXPECT_EQ(revoked.error().As<RevokedError>()->CompanyName, "ООО «Ромашка»");
  EXPECT_EQ(revoked.error().As<RevokedError>()->At, "2024-05-01");
}

// Where the earlier table has redirects without a target, this one has a Location header, and its
// address must appear in the text. Calls whose result carries no data are included because for
// them a redirect could most easily pass for success.
TEST_F(ClientTest, ARedirectNamesWhereItLeadsAndFailsEveryOperation) {
  http->answer = net::HTTPResponse{.Status = 307, .Header = {{"location", "https://login.example.test/?back=1"}}};
  const std::string text = "сервер ответил 307: перенаправление на https://login.example.test/?back=1 не выполняется";
  std::vector<Result<void>> results{run(client.ReportJob(nullptr, 7, "done", "")),
                                    run(client.CreateIssue(nullptr, "журнал", "текст")),
                                    run(client.ReportLAN(nullptr, {})), run(client.Revoke(nullptr))};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text);
  }
  EXPECT_FALSE(run(client.Company(nullptr)));
  EXPECT_FALSE(run(client.Connect(nullptr, "tok", "ПК", "")));
}

TEST_F(ClientTest, TransportFailuresAreUnreachableButBodyReadErrorsStandAlone) {
  // The cause is attached to the error as well as written in its text, and the client must keep
  // it: the wrapped error has to match both ErrUnreachable and ErrConnRefused.
  http->answer = Fail(Error("GET https://api.example.test/v2/connector/jobs: dial tcp: connection refused", {net::ErrConnRefused}));
  auto r = run(client.PollJobs(nullptr, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "сервер недоступен: GET https://api.example.test/v2/connector/jobs: dial tcp: connection refused");
  EXPECT_TRUE(r.error().Is(ErrUnreachable));
  EXPECT_TRUE(r.error().Is(net::ErrConnRefused));

  // Here the server did answer and the connection broke while the body was being read. The read
  // error is reported as it is, ahead of any complaint about the half-received JSON, and does not
  // count as unreachable.
  http->answer = net::HTTPResponse{.Status = 200, .Body = R"({"status":tr)", .BodyError = Error("read tcp 10.0.0.1:443: EOF")};
  r = run(client.PollJobs(nullptr, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read tcp 10.0.0.1:443: EOF");
  EXPECT_FALSE(r.error().Is(ErrUnreachable));
}

TEST_F(ClientTest, DataIsDecodedIntoTheRecords) {
  // The id is 2^53 + 1, which a double cannot hold: parsed through one it would come out as
  // 9007199254740992. The unknown field "extra" must be ignored.
  http->Answer(200, R"({"status":true,"data":{"jobs":[{"id":9007199254740993,"printerKey":"tcp:10.0.0.5:9100",)"
                    R"("name":"Этикетка","language":"zpl","copies":2,"attempts":1,"payloadBase64":"XlhBXlha","extra":1}],)"
                    R"("pollSeconds":4}})");
  auto jobs = run(client.PollJobs(nullptr, 5));
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->Jobs.size(), 1u);
  EXPECT_EQ(jobs->Jobs[0].ID, 9007199254740993);
  EXPECT_EQ(jobs->Jobs[0].PrinterKey, "tcp:10.0.0.5:9100");
  EXPECT_EQ(jobs->Jobs[0].Copies, 2);
  EXPECT_EQ(jobs->Jobs[0].PayloadBase64, "XlhBXlha");

  http->Answer(200, R"({"status":true,"data":{"printers":[{"id":3,"key":"spooler:A","name":"A","language":"tspl","dpi":300}]}})");
  auto printers = run(client.SyncPrinters(nullptr, {}));
  ASSERT_TRUE(printers);
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].DPI, 300);

  http->Answer(200, R"({"status":true,"data":{"companyId":77,"companyName":"ООО «Ромашка»","companyInn":"7701234567"}})");
  auto company = run(client.Company(nullptr));
  ASSERT_TRUE(company);
  EXPECT_EQ(company->CompanyID, 77);

  // Null data is no error for Company and leaves the record at its defaults, so a CompanyID of 0
  // stands for "none given".
  http->Answer(200, R"({"status":true,"data":null})");
  auto none = run(client.Company(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->CompanyID, 0);

  // An empty secret counts as a missing one: a link without it could not sign a single call.
  http->Answer(200, R"({"status":true,"data":{"secretToken":"","companyName":"X"}})");
  auto connect = run(client.Connect(nullptr, "tok", "ПК", ""));
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().Text(), "сервер не вернул секрет устройства");
}

TEST_F(ClientTest, CutAndSpoiledAnswersEndInErrorsNotCrashes) {
  const std::string good =
      R"({"status":true,"data":{"jobs":[{"id":1,"printerKey":"tcp:h:9100","name":"a","language":"tspl","copies":1,)"
      R"("attempts":1,"payloadBase64":"eA=="}],"pollSeconds":2},"error":null,"message":["a","b"]})";
  for (int status : {200, 401, 403, 500}) {
    // Tries every prefix, from the empty body up to and including the whole text.
    for (size_t cut = 0; cut <= good.size(); ++cut) {
      http->Answer(status, good.substr(0, cut));
      auto r = run(client.PollJobs(nullptr, 5));
      if (status != 200 || cut < good.size()) {
        // Bites for status 200 and a real cut. Cut 0 is exempt because an empty 200 is a success;
        // for the other statuses the runs show merely that the call returns.
        EXPECT_FALSE(r && status == 200 && cut > 0 && cut < good.size()) << cut;
      }
    }
    for (size_t at = 0; at < good.size(); ++at) {
      std::string spoiled = good;
      // XOR with a non-zero value changes the byte every time. The result is ignored because some
      // changes leave valid JSON: the name "a" becomes ";".
      spoiled[at] = static_cast<char>(spoiled[at] ^ 0x5a);
      http->Answer(status, spoiled);
      (void)run(client.PollJobs(nullptr, 5));
    }
  }
}

TEST(Client, NewClientDropsTrailingSlashes) {
  EXPECT_EQ(NewClient("https://api.example.test//", "d", "s", "1.5.0").BaseURL, "https://api.example.test");
  EXPECT_EQ(NewClient("http://127.0.0.1:8080", "d", "s", "1.5.0").BaseURL, "http://127.0.0.1:8080");
}

// The part before the colon, trimmed and lower-cased, picks the host, while the token keeps the
// whole code with its prefix: "Stage-2 : ABC" leads to api.stage-2 but is sent as typed. No
// prefix, an empty one, prod and API all lead to the main host. Spaces inside, non-Latin letters,
// dots and slashes are refused, so a code cannot point the client at a foreign host.
TEST(ConnectCode, SplitsEnvironmentAndToken) {
  // ZM_TEST_DOMAIN is a macro that must expand to a string literal, since it is joined to its
  // neighbour at compile time.
  std::string prod = "https://api." ZM_TEST_DOMAIN;
  struct Case {
    std::string code, url, token, err;
  };
  std::vector<Case> cases{
      {"ABC", prod, "ABC", ""},
      {"  ABC\n", prod, "ABC", ""},
      {"stage2:ABC", "https://api.stage2." ZM_TEST_DOMAIN, "stage2:ABC", ""},
      {"Stage-2 : ABC", "https://api.stage-2." ZM_TEST_DOMAIN, "Stage-2 : ABC", ""},
      {":ABC", prod, ":ABC", ""},
      {"prod:ABC", prod, "prod:ABC", ""},
      {"API:ABC", prod, "API:ABC", ""},
      {"x y:ABC", "", "", "недопустимый префикс в коде подключения"},
      {"тест:ABC", "", "", "недопустимый префикс в коде подключения"},
      {"evil.com/x:ABC", "", "", "недопустимый префикс в коде подключения"},
      {"prod:", "", "", "в коде подключения нет токена"},
      {"dev:   ", "", "", "в коде подключения нет токена"},
      {"   ", "", "", "пустой код подключения"},
  };
  for (const auto& c : cases) {
    auto r = ParseConnectCode(c.code);
    // A non-empty err marks a code that must be refused; url and token are then not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().Text(), c.err) << c.code;
      continue;
    }
    ASSERT_TRUE(r) << c.code << ": " << r.error().Text();
    EXPECT_EQ(r->BaseURL, c.url) << c.code;
    EXPECT_EQ(r->Token, c.token) << c.code;
  }
}

// Returns a plain message, not a Result, so bad input shows up as empty fields. A pollSeconds of
// the wrong type costs that field alone and reads as 0, where PollJobs would fail; text that is
// not a JSON object gives an empty Type.
TEST(ChannelMessage, ParsesLooselyAndNeverFails) {
  struct Case {
    std::string text, type, device;
    int64_t poll;
  };
  std::vector<Case> cases{
      {R"({"type":"hello","pollSeconds":30})", "hello", "", 30},
      {R"({"type":"hello","pollSeconds":5000000000})", "hello", "", 5'000'000'000},
      {R"({"type":"tsd.revoke","deviceId":"T-1"})", "tsd.revoke", "T-1", 0},
      {R"({"type":"jobs","pollSeconds":"soon"})", "jobs", "", 0},
      {"jobs", "", "", 0},
      {"[1,2]", "", "", 0},
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    auto m = ParseChannelMessage(c.text);
    EXPECT_EQ(m.Type, c.type) << c.text;
    EXPECT_EQ(m.DeviceID, c.device) << c.text;
    EXPECT_EQ(m.PollSeconds, c.poll) << c.text;
  }
}

}  // namespace
}  // namespace zm::api
