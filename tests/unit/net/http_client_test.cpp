/*
 * Drives the HTTP client against small loopback servers, then checks address parsing and query
 * encoding. A Stub accepts connections on its own thread and runs the test's script on each, while
 * the client's coroutine runs on the test's io_context; the two meet over TCP, the accepts counter
 * and the recorded requests. The script decides what the server reads, what it answers and when it
 * closes. Tests about kept connections have to use one client and one context throughout.
 */
#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "support/coro.hpp"

namespace zm::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A server on its own thread whose every connection runs the given script.
class Stub {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, Stub&)>;
  // The acceptor is bound and listening before the thread starts, so URL is usable as soon as the
  // constructor returns. accept() is spawned before run(), which would otherwise find no work and
  // return at once.
  explicit Stub(Script script) : script_(std::move(script)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even while a script is suspended in Hold. The join has to come
  // before the members go, since the thread uses them all along.
  ~Stub() {
    ioc_.stop();
    thread_.join();
  }
  std::string URL(std::string path) const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Reads one request head (and its body when it has a length); "" at the end.
  static asio::awaitable<std::string> ReadRequest(tcp::socket& s, std::string& buf) {
    // The read may take in bytes past the blank line; n counts up to and including it. What
    // follows stays in buf for the body or the next request, so a script must keep one buf per
    // connection.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "";
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. The search
    // is case-sensitive; a head without the field counts as having no body.
    size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buf.size() < len) {
      char tmp[1024];
      auto [e2, got] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (e2) co_return "";
      buf.append(tmp, got);
    }
    head += buf.substr(0, len);
    buf.erase(0, len);
    co_return head;
  }
  static asio::awaitable<void> Write(tcp::socket& s, std::string text) {
    // text is taken by value so that the bytes live in the coroutine's frame until the write ends.
    // as_tuple returns an error instead of throwing it, and here it is dropped.
    co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  // Holds the connection until the client lets go.
  static asio::awaitable<void> Hold(tcp::socket& s) {
    char tmp[256];
    for (;;) {
      // Whatever arrives is thrown away; a close by the client ends the loop as a read error.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Atomic because the test reads it while the stub's thread may be counting.
  std::atomic<int> accepts{0};
  std::vector<std::string> requests;  // touched only on the stub's thread until it stops

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts;
      // Serving in a separate coroutine lets the next connection be accepted while this script is
      // still waiting.
      asio::co_spawn(ioc_, serve(std::move(s)), asio::detached);
    }
  }
  // The socket lives in this frame and the script gets a reference, so the connection closes when
  // the script returns, even without a close() of its own.
  asio::awaitable<void> serve(tcp::socket s) { co_await script_(s, *this); }

  // A lambda coroutine reaches its captures through the lambda object, so the script is kept here
  // for as long as connections run. Being declared before ioc_, it is also destroyed after it.
  Script script_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Idle connections belong to the io_context that made them, so a client
// stays with one context.
Result<HTTPResponse> get(asio::io_context& ioc, std::shared_ptr<HTTPClient> c, std::string url, ScopePtr scope = nullptr,
                         size_t max = 32u << 20) {
  // The default cap, 32u << 20, is 33,554,432 bytes.
  HTTPRequest req{.Method = "GET", .URL = std::move(url), .MaxBody = max};
  return zm::testing::RunCoro(ioc, c->Do(std::move(req), std::move(scope)));
}

TEST(HTTPClient, SendsTheRequestAsGiven) {
  Stub stub([](tcp::socket& s, Stub& st) -> asio::awaitable<void> {
    std::string buf;
    st.requests.push_back(co_await Stub::ReadRequest(s, buf));
    co_await Stub::Write(s, kOK);
  });
  asio::io_context ioc;
  auto c = NewHTTPClient();
  HTTPRequest req{.Method = "POST", .URL = stub.URL("/v2/x?b=2&a=1"), .Header = {{"X-Device-Id", "dev"}}, .Body = "{}"};
  auto r = zm::testing::RunCoro(ioc, c->Do(std::move(req), nullptr));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "ok");
  // The stub wrote "Content-Length"; the lookup by a lower-case name must still find it.
  EXPECT_EQ(r->Get("content-length"), "2");
  // The script records the request before it answers, so the entry is there once Do has returned a
  // response.
  ASSERT_EQ(stub.requests.size(), 1u);
  const std::string& raw = stub.requests[0];
  // The query keeps the order it was given in, b before a: the client must not sort or re-encode
  // it.
  EXPECT_TRUE(raw.starts_with("POST /v2/x?b=2&a=1 HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("Host: " + stub.Address() + "\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Device-Id: dev\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("Content-Length: 2\r\n\r\n{}")) << raw;
}

TEST(HTTPClient, KeepsConnectionsAliveAndReplacesOnesTheServerClosed) {
  asio::io_context ioc;
  Stub keep([](tcp::socket& s, Stub&) -> asio::awaitable<void> {
    std::string buf;
    while (!(co_await Stub::ReadRequest(s, buf)).empty()) co_await Stub::Write(s, kOK);
  });
  auto c = NewHTTPClient();
  // The script goes on answering until the client closes, so three requests in a row fit on one
  // connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(ioc, c, keep.URL("/")));
  EXPECT_EQ(keep.accepts, 1);

  Stub once([](tcp::socket& s, Stub&) -> asio::awaitable<void> {
    std::string buf;
    co_await Stub::ReadRequest(s, buf);
    co_await Stub::Write(s, kOK);
    // The answer does not announce the close, so the client has reason to keep this connection as
    // idle.
    s.close();
  });
  ASSERT_TRUE(get(ioc, c, once.URL("/")));
  std::this_thread::sleep_for(50ms);  // the close reaches the idle connection
  auto again = get(ioc, c, once.URL("/"));
  ASSERT_TRUE(again) << again.error().Text();
  // One accept for each request: the dead idle connection was replaced by a new one without an
  // error reaching the caller.
  EXPECT_EQ(once.accepts, 2);
}

TEST(HTTPClient, ARequestLostOnADeadKeptConnectionGoesAgainRenewedIfSafe) {
  asio::io_context ioc;
  // Every connection answers one request, then takes the next in and closes.
  Stub stub([](tcp::socket& s, Stub& st) -> asio::awaitable<void> {
    std::string buf;
    // The first pass answers. The second records its request and lets the script end, which closes
    // the connection with that request unanswered.
    for (int i = 0; i < 2; ++i) {
      std::string req = co_await Stub::ReadRequest(s, buf);
      if (req.empty()) co_return;
      st.requests.push_back(req.substr(0, req.find("\r\n")));
      if (i == 0) co_await Stub::Write(s, kOK);
    }
  });
  auto c = NewHTTPClient();
  int renewed = 0;
  auto request = [&](std::string method) {
    HTTPRequest req{.Method = method, .URL = stub.URL("/jobs?nonce=1")};
    // Renew changes the request before it is sent again; the new nonce lets the recorded request
    // lines tell the second sending from the first.
    req.Renew = [&](HTTPRequest& r) {
      ++renewed;
      r.URL = stub.URL("/jobs?nonce=2");
    };
    return zm::testing::RunCoro(ioc, c->Do(std::move(req), nullptr));
  };
  // This first GET opens connection 1 and leaves it idle. The next, with nonce=1, is lost on it
  // and goes again as nonce=2 on connection 2, which answers and is kept. The POST is then lost on
  // connection 2 and fails, which makes two accepts and four recorded requests.
  ASSERT_TRUE(get(ioc, c, stub.URL("/")));
  auto again = request("GET");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(renewed, 1);
  // What reached the server may have taken effect: a POST is not sent twice.
  auto post = request("POST");
  ASSERT_FALSE(post);
  // The address in the message stops at /jobs: the query with its nonce is left out.
  EXPECT_EQ(post.error().Text(), "запрос к " + stub.URL("/jobs") + ": не удалось получить данные от " + stub.Address() +
                                     ": соединение закрыто другой стороной");
  EXPECT_EQ(renewed, 1);
  EXPECT_EQ(stub.accepts, 2);
  EXPECT_EQ(stub.requests, (std::vector<std::string>{"GET / HTTP/1.1", "GET /jobs?nonce=1 HTTP/1.1",
                                                     "GET /jobs?nonce=2 HTTP/1.1", "POST /jobs?nonce=1 HTTP/1.1"}));
}

TEST(HTTPClient, BodiesAreCutAtTheCapOrReportedShort) {
  asio::io_context ioc;
  struct Case {
    std::string name, answer;
    size_t max;
    std::string body;
    bool bodyError;
  };
  std::string big(5000, 'x');
  // A body cut at the cap is no error, but one shorter than its Content-Length is: 10 bytes of the
  // promised 100 set BodyError and are still delivered. Without a length, the close is the regular
  // end. The chunk size 1388 is hexadecimal: 4096 + 768 + 128 + 8 = 5000.
  std::vector<Case> cases{
      {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, 1000, std::string(1000, 'x'), false},
      {"chunked over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n", 1000,
       std::string(1000, 'x'), false},
      {"within the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, 5000, big, false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 1000, "0123456789", true},
      {"till close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}", 1000, "{\"a\":1}", false},
  };
  for (const auto& c : cases) {
    Stub stub([&](tcp::socket& s, Stub&) -> asio::awaitable<void> {
      std::string buf;
      co_await Stub::ReadRequest(s, buf);
      co_await Stub::Write(s, c.answer);
      s.close();
    });
    auto r = get(ioc, NewHTTPClient(), stub.URL("/"), nullptr, c.max);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Body, c.body) << c.name;
    EXPECT_EQ(r->BodyError.has_value(), c.bodyError) << c.name;
    if (c.bodyError) {
      EXPECT_EQ(r->BodyError->Text(), "не удалось получить данные от " + stub.Address() + ": соединение закрыто другой стороной");
    }
  }
}

TEST(HTTPClient, DeadlinesCoverTheWholeRequest) {
  asio::io_context ioc;
  // The connection succeeds and then nothing is answered, so the time runs out while waiting for
  // the response head.
  Stub silent([](tcp::socket& s, Stub&) -> asio::awaitable<void> { co_await Stub::Hold(s); });
  auto c = NewHTTPClient({.Timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto r = get(ioc, c, silent.URL("/jobs?nonce=1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().Text(), "запрос к " + silent.URL("/jobs") + ": время ожидания истекло");

  Stub slowBody([](tcp::socket& s, Stub&) -> asio::awaitable<void> {
    std::string buf;
    co_await Stub::ReadRequest(s, buf);
    // The head and 5 of 10 body bytes arrive before the silence. The deadline then falls within
    // the body, so the call succeeds and the timeout shows up in BodyError.
    co_await Stub::Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    co_await Stub::Hold(s);
  });
  auto slow = get(ioc, c, slowBody.URL("/"));
  ASSERT_TRUE(slow) << slow.error().Text();
  ASSERT_TRUE(slow->BodyError);
  EXPECT_TRUE(slow->BodyError->Is(ErrTimeout));
}

TEST(HTTPClient, EndsWithItsScope) {
  asio::io_context ioc;
  Stub silent([](tcp::socket& s, Stub&) -> asio::awaitable<void> { co_await Stub::Hold(s); });
  auto scope = Scope::Make();
  // Cancels from another thread while the request is waiting on the silent server. The error must
  // carry the scope's own reason, «выход», instead of a network failure.
  std::thread stopper([scope] {
    std::this_thread::sleep_for(50ms);
    scope->Cancel(Error("выход"));
  });
  auto r = get(ioc, NewHTTPClient(), silent.URL("/"), scope);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "запрос к " + silent.URL("/") + ": выход");
}

TEST(HTTPClient, TransportFailures) {
  asio::io_context ioc;
  auto c = NewHTTPClient({.Timeout = 2s});
  // Takes a free port from the system and lets the acceptor go, leaving an address where nobody
  // listens.
  tcp::endpoint closed;
  {
    asio::io_context other;
    tcp::acceptor a(other, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint();
  }
  auto refused = get(ioc, c, "http://127.0.0.1:" + std::to_string(closed.port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConnRefused));

  Stub garbage([](tcp::socket& s, Stub&) -> asio::awaitable<void> {
    std::string buf;
    co_await Stub::ReadRequest(s, buf);
    // The blank line completes a head, so the client has a whole block to judge and must reject it
    // as not HTTP.
    co_await Stub::Write(s, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
  });
  EXPECT_FALSE(get(ioc, c, garbage.URL("/")));

  // In turn: no scheme, a scheme that is not HTTP, and an empty host. The address appears twice in
  // the message, hence {0} used twice.
  for (const char* bad : {"api.example.test/v2", "ftp://host/x", "http:///x"}) {
    auto r = get(ioc, c, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with(fmt::format("запрос к {0}: адрес «{0}» не разобран", bad))) << r.error().Text();
  }
}

TEST(URL, ParsesAddressesAndEncodesQueries) {
  auto u = ParseURL("https://[::1]:8443/a/b?x=1");
  ASSERT_TRUE(u);
  // Host drops the IPv6 brackets; Address and HostHeader put them back.
  EXPECT_EQ(u->Host, "::1");
  EXPECT_EQ(u->Port, 8443);
  EXPECT_EQ(u->Target, "/a/b?x=1");
  EXPECT_EQ(u->Address(), "[::1]:8443");
  EXPECT_EQ(u->HostHeader(), "[::1]:8443");
  auto plain = ParseURL("HTTP://Example.test");
  ASSERT_TRUE(plain);
  // The scheme is lowered while the host keeps its case. The missing port becomes 80 and stays out
  // of the Host header, and the empty path becomes "/".
  EXPECT_EQ(plain->Scheme, "http");
  EXPECT_EQ(plain->Port, 80);
  EXPECT_EQ(plain->Target, "/");
  EXPECT_EQ(plain->HostHeader(), "Example.test");
  // Keys come out sorted, a blank turns into "+", and a literal "+" into %2B so that the two stay
  // distinct.
  EXPECT_EQ(EncodeQuery({{"timestamp", "1"}, {"nonce", "a b+c"}, {"limit", "5"}}), "limit=5&nonce=a+b%2Bc&timestamp=1");
}

}  // namespace
}  // namespace zm::net
