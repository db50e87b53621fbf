// The cabinet client against the simulator over real sockets: linking,
// signatures, answers gone wrong, TLS trust and the push channel.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "api/channel.hpp"
#include "api/client.hpp"
#include "cabinet-sim/sim.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zm::testing::RunCoro;

// The server is held by pointer and lives as long as this pair, so the client's address stays good
// while a test keeps it. The client is a plain value that tests copy and alter.
struct Linked {
  std::unique_ptr<cabinetsim::Server> sim;
  api::Client client;
};

// A simulator with one linked device and a client for it.
Linked linked(cabinetsim::Options opts = {}) {
  auto sim = cabinetsim::Server::Start(opts);
  EXPECT_TRUE(sim) << sim.error().Text();
  // The simulator makes the secret. The client has to carry it together with the same device id,
  // because requests are checked against both.
  std::string secret = (*sim)->AddDevice("dev-1");
  auto client = api::NewClient((*sim)->BaseURL(), "dev-1", secret, "1.5.0");
  // No CA file is given here, so against a TLS simulator this client falls back on the system
  // store. Tests that need a TLS request to succeed replace it.
  client.HTTP = net::NewHTTPClient({.Timeout = 5s});
  return {std::move(*sim), client};
}

class SimClient : public ::testing::Test {
 protected:
  // Drives one coroutine to its end on the fixture's context and hands back its result, so a test
  // body reads as plain sequential steps.
  template <class T>
  T run(asio::awaitable<T> op) {
    return RunCoro(ioc, std::move(op));
  }
  // One context serves the successive run() calls of a test, so a kept connection or an open
  // channel from one call still works in the next. As a fixture member it also outlives the
  // clients and channels local to the test body.
  asio::io_context ioc;
};

TEST_F(SimClient, LinksByCodeAndTalksSigned) {
  auto sim = *cabinetsim::Server::Start({});
  std::string code = sim->IssueCode({.CompanyName = "ООО «Ромашка»"});
  // The secret is empty because the device has none before linking: the code alone carries Preview
  // and Connect. The extra slash checks that a base URL ending in one still gives working paths.
  auto pairing = api::NewClient(sim->BaseURL() + "/", "dev-9", "", "1.5.0");
  pairing.HTTP = net::NewHTTPClient({.Timeout = 5s});

  // Looking at a code does not use it up: Connect below succeeds with the same one.
  auto preview = run(pairing.Preview(nullptr, code));
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->CompanyName, "ООО «Ромашка»");
  EXPECT_EQ(preview->Environment, "production");
  auto connected = run(pairing.Connect(nullptr, code, "Склад", ""));
  ASSERT_TRUE(connected) << connected.error().Text();
  // Connect spends the code, so the second try must fail, and with the text meant for the user.
  auto reused = run(pairing.Connect(nullptr, code, "Склад", ""));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().Text(), "Код подключения не найден или уже использован");

  // The copy keeps the address, device id and HTTP client; adding the token from Connect is what
  // turns it into a linked client.
  api::Client c = pairing;
  c.Secret = connected->SecretToken;
  auto company = run(c.Company(nullptr));
  ASSERT_TRUE(company) << company.error().Text();
  EXPECT_EQ(company->CompanyName, "ООО «Ромашка»");
  api::PrinterReport report{.Key = "tcp:10.0.0.5:9100", .Name = "Zebra", .Kind = "tcp", .Language = "zpl", .DPI = 203};
  auto printers = run(c.SyncPrinters(nullptr, {report}));
  ASSERT_TRUE(printers) << printers.error().Text();
  EXPECT_EQ(printers->at(0).Key, "tcp:10.0.0.5:9100");
  // Reads the simulator's own record, which shows that the report arrived whole and not just that
  // the answer looked right.
  EXPECT_EQ(sim->Device("dev-9")->Printers.at(0).Language, "zpl");
  int64_t id = sim->QueueJob("dev-9", {.PrinterKey = "tcp:10.0.0.5:9100", .Copies = 1, .PayloadBase64 = "XlhBXlha"});
  auto jobs = run(c.PollJobs(nullptr, 5));
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->Jobs.size(), 1u);
  EXPECT_EQ(jobs->Jobs[0].ID, id);
  // The poll that hands a job out already counts as its first attempt.
  EXPECT_EQ(jobs->Jobs[0].Attempts, 1);
  EXPECT_TRUE(run(c.PollJobs(nullptr, 5))->Jobs.empty());  // handed out once
  ASSERT_TRUE(run(c.ReportJob(nullptr, id, "failed", "нет бумаги")));
  EXPECT_EQ(sim->Job(id)->Status, "failed");
  EXPECT_EQ(sim->Job(id)->Message, "нет бумаги");
  ASSERT_TRUE(run(c.CreateIssue(nullptr, "не печатает", "linux/amd64")));
  ASSERT_TRUE(run(c.ReportLAN(nullptr, {{"192.168.1.5"}, 38443, "ab", true})));
  EXPECT_EQ(sim->Device("dev-9")->LAN->Port, 38443);

  // Here the device gives up its own link. The same secret is then useless, and the next call
  // reports a revocation rather than a general error.
  ASSERT_TRUE(run(c.Revoke(nullptr)));
  auto after = run(c.Company(nullptr));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().As<api::RevokedError>());  // the device is unknown now
}

TEST_F(SimClient, TheSimulatorRefusesBadSignatures) {
  auto l = linked();
  // Replays the exact request it was given.
  struct Replayer : net::HTTPClient {
    std::shared_ptr<net::HTTPClient> inner = net::NewHTTPClient({.Timeout = 5s});
    // A first answer other than 200 is passed back as it is. After a 200 the same request goes out
    // again with its signature and nonce unchanged, and the caller sees the answer to that second
    // sending.
    asio::awaitable<Result<net::HTTPResponse>> Do(net::HTTPRequest req, ScopePtr scope) override {
      auto first = co_await inner->Do(req, scope);
      if (!first || first->Status != 200) co_return first;
      co_return co_await inner->Do(req, scope);
    }
  };
  struct Case {
    std::string name;
    std::function<void(api::Client&)> spoil;
  };
  // Each case spoils one thing and leaves the rest valid, so a refusal points at that check. For
  // example, dev-2 was never added to the simulator, and the clock case signs with a time ten
  // minutes in the past.
  std::vector<Case> cases{
      {"wrong secret", [](api::Client& c) { c.Secret = "not the secret"; }},
      {"other device", [](api::Client& c) { c.DeviceID = "dev-2"; }},
      {"old timestamp", [](api::Client& c) { c.Now = [] { return WallNow() - 10min; }; }},
      {"replayed nonce", [](api::Client& c) { c.HTTP = std::make_shared<Replayer>(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's damage out of the next and leaves l.client intact for
    // the last check.
    api::Client client = l.client;
    c.spoil(client);
    auto r = run(client.Company(nullptr));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(api::ErrUnauthorized)) << c.name << ": " << r.error().Text();
  }
  // The untouched client still gets through, so the refusals came from the spoiled parts and did
  // not lock the device out.
  EXPECT_TRUE(run(l.client.Company(nullptr)));
}

TEST_F(SimClient, RevocationInTheCabinetComesBackTyped) {
  auto l = linked();
  l.sim->Revoke("dev-1");
  auto r = run(l.client.PollJobs(nullptr, 5));
  ASSERT_FALSE(r);
  const auto* revoked = r.error().As<api::RevokedError>();
  ASSERT_TRUE(revoked) << r.error().Text();
  EXPECT_EQ(revoked->CompanyName, "ООО «Ромашка»");
  // The moment of revocation differs from run to run, so the test asks only that it parses.
  EXPECT_TRUE(ParseRFC3339(revoked->At));
}

TEST_F(SimClient, BrokenAnswersEndInTheirErrors) {
  auto l = linked();
  l.client.HTTP = net::NewHTTPClient({.Timeout = 5s});
  // 33u << 20 is 34,603,008 bytes of padding inside well-formed JSON with a valid empty job list,
  // so size is the one thing left to object to.
  std::string huge = R"({"status":true,"data":{"jobs":[],"pad":")" + std::string(33u << 20, 'x') + "\"}}";
  struct Case {
    cabinetsim::Fault fault;
    // Only the start is compared, since the tail may hold a varying port or a lower-level cause.
    std::string prefix;
    bool unreachable;
  };
  // The last field separates a server that answered badly from one that gave no HTTP answer. The
  // cut-off body promises 100 bytes and brings 9, yet its headers arrived, so it is not
  // unreachable; garbage and silence are. An error status uses the server's message if the body
  // has one, and otherwise the number.
  std::vector<Case> cases{
      {{.Status = 200, .Body = "<html>oops</html>"}, "неожиданный ответ сервера: ", false},
      {{.Status = 200, .Body = huge}, "неожиданный ответ сервера: ", false},
      {{.Status = 500, .Body = ""}, "сервер ответил 500", false},
      {{.Status = 503, .Body = R"({"status":false,"message":"Технические работы"})"}, "Технические работы", false},
      {{.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\""}, "не удалось получить данные от 127.0.0.1:", false},
      {{.Raw = "garbage\r\n\r\n"}, "сервер недоступен: запрос к ", true},
      {{.Hang = true}, "сервер недоступен: запрос к ", true},
  };
  for (auto& c : cases) {
    c.fault.PathPrefix = "/v2/connector/jobs";
    l.sim->AddFault(c.fault);
    api::Client client = l.client;
    // The hanging case has to run into the timeout, so a short one spares the test the full five
    // seconds.
    if (c.fault.Hang) client.HTTP = net::NewHTTPClient({.Timeout = 300ms});
    auto r = run(client.PollJobs(nullptr, 5));
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text().substr(0, 300);
    EXPECT_EQ(r.error().Is(api::ErrUnreachable), c.unreachable) << r.error().Text().substr(0, 300);
  }
  EXPECT_TRUE(run(l.client.PollJobs(nullptr, 5)));  // and then it answers again
}

TEST_F(SimClient, ARequestTheServerDroppedIsSignedAnewOrEndsUnreachable) {
  zm::testing::TempDir dir;
  auto cert = *cabinetsim::MakeCertificate({"127.0.0.1"});
  zm::testing::WriteAll(dir / "ca.pem", cert.CertPEM);
  for (bool tls : {false, true}) {
    // Each pass starts a new simulator, so the poll counts checked below begin at zero for both
    // plain and TLS connections.
    auto l = tls ? linked({.CertPEM = cert.CertPEM, .KeyPEM = cert.KeyPEM}) : linked();
    l.client.HTTP = net::NewHTTPClient({.Timeout = 5s, .CAFile = tls ? (dir / "ca.pem").string() : ""});
    ASSERT_TRUE(run(l.client.PollJobs(nullptr, 5)));  // leaves a kept-alive connection

    // The kept connection dies under the next poll: it goes again on a new
    // one with its own nonce, since the server has used up the first.
    l.sim->AddFault({.PathPrefix = "/v2/connector/jobs", .Drop = true});
    auto again = run(l.client.PollJobs(nullptr, 5));
    ASSERT_TRUE(again) << tls << ": " << again.error().Text();
    // The two are the warm-up poll and the repeated one; the dropped request is not counted.
    EXPECT_EQ(l.sim->Device("dev-1")->Polls, 2) << tls;

    // A fresh connection dropped, or both: the server is out of reach, and
    // nothing is sent a third time.
    for (int drops : {1, 2}) {
      // The copy shares the HTTP client, and with it the kept connection left by the previous
      // successful poll.
      api::Client c = l.client;
      // With one drop the client is new and has no kept connection, so the failure must be final;
      // a retry would meet no fault and succeed. With two, the kept connection dies, the retry on
      // a new one dies as well, and a third sending would succeed and fail the test.
      if (drops == 1) c.HTTP = net::NewHTTPClient({.Timeout = 5s, .CAFile = tls ? (dir / "ca.pem").string() : ""});
      l.sim->AddFault({.PathPrefix = "/v2/connector/jobs", .Count = drops, .Drop = true});
      auto r = run(c.PollJobs(nullptr, 5));
      ASSERT_FALSE(r) << tls << drops;
      EXPECT_TRUE(r.error().Is(api::ErrUnreachable)) << r.error().Text();
      // A retry that reused the spent nonce would be refused as unauthorized, which would hide the
      // real cause.
      EXPECT_FALSE(r.error().Is(api::ErrUnauthorized)) << r.error().Text();
      ASSERT_TRUE(run(l.client.PollJobs(nullptr, 5)));  // no fault left over
    }
    // Two polls from before the loop plus the successful one that closes each of its two rounds: 2
    // + 2 = 4.
    EXPECT_EQ(l.sim->Device("dev-1")->Polls, 4) << tls;
  }
}

TEST_F(SimClient, ABadByteInAnAnswerCostsOnlyThatCharacter) {
  auto l = linked();
  // The bad bytes sit in ordinary literals because raw ones take no escapes. \xd0 opens a two-byte
  // UTF-8 character but is followed by the closing quote, which must not be swallowed with it.
  // \xff is never valid in UTF-8 and stands in a key the client does not need.
  std::string jobs = R"({"status":true,"data":{"pollSeconds":3,"jobs":[)"
                     R"({"id":7,"printerKey":"tcp:10.0.0.5:9100","name":"Этикетка )" "\xd0" R"(","payloadBase64":"eA=="},)"
                     R"({"id":8,"printerKey":"tcp:10.0.0.5:9100","name":"ok","payloadBase64":"eQ==",")" "\xff" R"(":1}]}})";
  l.sim->AddFault({.PathPrefix = "/v2/connector/jobs", .Status = 200, .Body = jobs});
  auto r = run(l.client.PollJobs(nullptr, 5));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Jobs.size(), 2u);
  // One bad byte becomes one replacement character; the text before it and the end of the string
  // survive.
  EXPECT_EQ(r->Jobs[0].Name, "Этикетка \uFFFD");
  EXPECT_EQ(r->Jobs[1].PayloadBase64, "eQ==");
  EXPECT_EQ(r->PollSeconds, 3);
}

TEST_F(SimClient, HTTPSTrustsOnlyWhatItShould) {
  zm::testing::TempDir dir;
  auto cert = cabinetsim::MakeCertificate({"localhost", "127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Text();
  zm::testing::WriteAll(dir / "ca.pem", cert->CertPEM);
  auto l = linked({.CertPEM = cert->CertPEM, .KeyPEM = cert->KeyPEM});
  ASSERT_TRUE(l.client.BaseURL.starts_with("https://127.0.0.1:"));
  // Searching from the end finds the colon before the port, not the one after the scheme.
  std::string port = l.client.BaseURL.substr(l.client.BaseURL.rfind(':') + 1);

  auto system = run(l.client.Company(nullptr));  // the system store does not know it
  ASSERT_FALSE(system);
  // A rejected certificate counts as unreachable, and the reason is carried in the text.
  EXPECT_TRUE(system.error().Is(api::ErrUnreachable));
  EXPECT_NE(system.error().Text().find("сертификат сервера не принят: "), std::string::npos) << system.error().Text();

  l.client.HTTP = net::NewHTTPClient({.Timeout = 5s, .CAFile = (dir / "ca.pem").string()});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    api::Client c = l.client;
    // Same server and port under two names: the certificate lists both, so the address and the
    // host name must each pass the name check.
    c.BaseURL = "https://" + host + ":" + port;
    auto r = run(c.Company(nullptr));
    EXPECT_TRUE(r) << host << ": " << r.error().Text();
  }

  // This certificate is trusted through its own CA file but names a different host, while the
  // client dials 127.0.0.1. Trust therefore passes and only the name check can fail.
  auto other = cabinetsim::MakeCertificate({"cabinet.example.test"});
  zm::testing::WriteAll(dir / "other.pem", other->CertPEM);
  auto wrongName = linked({.CertPEM = other->CertPEM, .KeyPEM = other->KeyPEM});
  wrongName.client.HTTP = net::NewHTTPClient({.Timeout = 5s, .CAFile = (dir / "other.pem").string()});
  auto r = run(wrongName.client.Company(nullptr));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("IP address mismatch"), std::string::npos) << r.error().Text();
}

TEST_F(SimClient, ChannelCarriesTheServersMessages) {
  zm::testing::TempDir dir;
  auto cert = *cabinetsim::MakeCertificate({"127.0.0.1"});
  zm::testing::WriteAll(dir / "ca.pem", cert.CertPEM);
  for (bool tls : {false, true}) {
    auto l = tls ? linked({.CertPEM = cert.CertPEM, .KeyPEM = cert.KeyPEM, .HelloPollSeconds = 20}) : linked({.HelloPollSeconds = 20});
    // The channel takes its CA file from the client itself: the HTTP client made in linked() has
    // none, yet the TLS pass must connect. The plain pass is unaffected by it.
    l.client.CAFile = (dir / "ca.pem").string();
    auto ch = run(l.client.DialChannel(nullptr));
    ASSERT_TRUE(ch) << ch.error().Text();
    // The greeting is the first message on a new channel, so it has to be read before anything the
    // test triggers.
    auto hello = run((*ch)->Read(nullptr));
    ASSERT_TRUE(hello) << hello.error().Text();
    EXPECT_EQ(hello->Type, "hello");
    EXPECT_EQ(hello->PollSeconds, 20);

    l.sim->QueueJob("dev-1", {.PrinterKey = "tcp:10.0.0.5:9100", .PayloadBase64 = "eA=="});
    EXPECT_EQ(run((*ch)->Read(nullptr))->Type, "jobs");
    l.sim->RevokeTerminal("dev-1", "T-7");
    auto revoke = run((*ch)->Read(nullptr));
    EXPECT_EQ(revoke->Type, "tsd.revoke");
    // DeviceID here is the revoked terminal's id, not that of the linked device dev-1.
    EXPECT_EQ(revoke->DeviceID, "T-7");

    // A pong comes back through a pending read.
    auto scope = Scope::Make();
    // The channel and scope come in by value, so the coroutine frame holds its own copies while
    // both operations run.
    auto pingAndRead = [](std::shared_ptr<api::ServerChannel> c, ScopePtr s) -> asio::awaitable<Result<void>> {
      using namespace asio::experimental::awaitable_operators;
      auto reading = c->Read(s);
      auto ping = c->Ping(s);
      // Neither operation starts before this await. The first to finish cancels the other, and the
      // index tells which it was: 0 for the ping, 1 for the read. No message is due at this point,
      // so a read that ends first means something went wrong.
      auto r = co_await (std::move(ping) || std::move(reading));
      if (r.index() == 1) co_return Fail(Error("read ended first"));
      co_return std::get<0>(r);
    };
    EXPECT_TRUE(run(pingAndRead(*ch, scope)));

    ASSERT_TRUE((*ch)->Close());
    // A read after Close must come back with an error instead of waiting for a message.
    auto closed = run((*ch)->Read(nullptr));
    EXPECT_FALSE(closed);
  }
}

TEST_F(SimClient, ChannelFailures) {
  auto l = linked();
  l.sim->AddFault({.PathPrefix = "/api/v3/connector/channel", .Status = 403, .Body = "{}"});
  auto refused = run(l.client.DialChannel(nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "канал: сервер ответил 403");
  ASSERT_TRUE(refused.error().As<api::APIError>());
  EXPECT_EQ(refused.error().As<api::APIError>()->Status, 403);

  // No fault is set for this one: the 401 is the simulator's own refusal of the handshake
  // signature.
  api::Client wrong = l.client;
  wrong.Secret = "nope";
  EXPECT_EQ(run(wrong.DialChannel(nullptr)).error().Text(), "канал: сервер ответил 401");

  api::Client nowhere = l.client;
  // Nothing is expected to listen on port 1, so the connection itself fails before any handshake.
  nowhere.BaseURL = "http://127.0.0.1:1";
  auto down = run(nowhere.DialChannel(nullptr));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(api::ErrUnreachable)) << down.error().Text();

  // The handshake went out and no answer came back: not a status of the server's.
  l.sim->AddFault({.PathPrefix = "/api/v3/connector/channel", .Drop = true});
  auto dropped = run(l.client.DialChannel(nullptr));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Is(api::ErrUnreachable)) << dropped.error().Text();
  EXPECT_FALSE(dropped.error().As<api::APIError>()) << dropped.error().Text();

  // Over 32 KiB ends the connection.
  auto ch = *run(l.client.DialChannel(nullptr));
  // Takes the greeting off the channel first; otherwise the next read would return it instead of
  // the oversized message.
  ASSERT_TRUE(run(ch->Read(nullptr)));
  // The padding alone is 33 * 1024 = 33,792 bytes, past the limit of 32,768.
  l.sim->Send("dev-1", json::Object{{"type", "jobs"}, {"pad", std::string(33 * 1024, 'x')}});
  auto big = run(ch->Read(nullptr));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("exceeded the locally configured limit"), std::string::npos) << big.error().Text();

  // A server that stops answering pings.
  l.sim->SetAnswerPings(false);
  auto silent = *run(l.client.DialChannel(nullptr));
  auto scope = Scope::Make();
  auto limited = [](std::shared_ptr<api::ServerChannel> c, ScopePtr s) -> asio::awaitable<Result<void>> {
    // The timeout needs an executor, which is at hand only inside a coroutine, hence the wrapper.
    // The 300 ms bound applies to the derived scope given to Ping.
    auto limit = s->WithTimeout(co_await asio::this_coro::executor, 300ms);
    co_return co_await c->Ping(limit);
  };
  auto ping = run(limited(silent, scope));
  ASSERT_FALSE(ping);
  // The error must name the expired deadline, so a caller can tell silence from a closed
  // connection.
  EXPECT_TRUE(ping.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace zm
