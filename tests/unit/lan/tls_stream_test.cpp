#include "lan/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lan/cert.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace zm::lan {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback: our stream serving, Asio's own TLS client.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = LoadOrCreateCert(dir_.Path());
    ASSERT_TRUE(cert) << cert.error().Text();
    server_.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    server_.use_certificate_chain(asio::buffer(cert->Cert.CertPEM));
    server_.use_private_key(asio::buffer(cert->Cert.KeyPEM), ssl::context::pem);
    SSL_CTX_set_mode(server_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    client_.set_verify_mode(ssl::verify_none);
  }

  // Runs serve on the accepted stream and talk on the client, both handshaken.
  template <class Serve, class Talk>
  void Run(Serve serve, Talk talk) {
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    auto server = [&]() -> asio::awaitable<void> {
      auto [aec, sock] = co_await acceptor.async_accept(use);
      EXPECT_FALSE(aec);
      TlsStream s(std::move(sock), server_.native_handle());
      auto [hec, n] = co_await s.async_handshake(use);
      EXPECT_FALSE(hec) << hec.message();
      if (!hec) co_await serve(s);
    };
    auto client = [&]() -> asio::awaitable<void> {
      ssl::stream<tcp::socket> c(ioc_, client_);
      co_await c.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto [hec] = co_await c.async_handshake(ssl::stream_base::client, use);
      EXPECT_FALSE(hec) << hec.message();
      if (!hec) co_await talk(c);
    };
    auto both = [&]() -> asio::awaitable<void> {
      auto s = server();
      auto c = client();
      co_await (std::move(s) && std::move(c));
    };
    testing::RunCoro(ioc_, both());
  }

  testing::TempDir dir_;
  asio::io_context ioc_;
  ssl::context server_{ssl::context::tls_server}, client_{ssl::context::tls_client};
};

// Sizes around one record and a whole label: records span the stream's reads
// and one write carries many records.
TEST_F(TlsStreamTest, EchoesMessagesOfEverySize) {
  for (size_t size : {size_t{1}, size_t{511}, size_t{16384}, size_t{16385}, size_t{4'198'400}}) {
    SCOPED_TRACE(size);
    std::string sent(size, '\0'), echoed(size, '\0');
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + 3);
    Run(
        [&](TlsStream& s) -> asio::awaitable<void> {
          std::string got(size, '\0');
          auto [rec, n] = co_await asio::async_read(s, asio::buffer(got), use);
          EXPECT_FALSE(rec) << rec.message();
          auto [wec, m] = co_await asio::async_write(s, asio::buffer(got), use);
          EXPECT_FALSE(wec) << wec.message();
        },
        [&](ssl::stream<tcp::socket>& c) -> asio::awaitable<void> {
          auto writing = asio::async_write(c, asio::buffer(sent), use);
          auto [wec, m] = co_await std::move(writing);
          EXPECT_FALSE(wec);
          auto [rec, n] = co_await asio::async_read(c, asio::buffer(echoed), use);
          EXPECT_FALSE(rec) << rec.message();
        });
    EXPECT_TRUE(sent == echoed);
  }
}

// Several buffers in one write arrive whole and in order.
TEST_F(TlsStreamTest, GathersBuffersOfOneWrite) {
  std::string head = "hd", body(20000, 'b'), got(head.size() + body.size(), '\0');
  Run(
      [&](TlsStream& s) -> asio::awaitable<void> {
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
        auto [wec, n] = co_await asio::async_write(s, parts, use);
        EXPECT_FALSE(wec);
      },
      [&](ssl::stream<tcp::socket>& c) -> asio::awaitable<void> {
        auto [rec, n] = co_await asio::async_read(c, asio::buffer(got), use);
        EXPECT_FALSE(rec) << rec.message();
      });
  EXPECT_EQ(got, head + body);
}

// How the peer ends decides what a pending read says: close_notify is the end
// of data, a bare TCP close a truncation.
TEST_F(TlsStreamTest, ReadEndsAsThePeerEnds) {
  struct Case {
    const char* name;
    bool closeNotify;
    error_code want;
  };
  for (const Case& c : {Case{"close_notify", true, asio::error::eof},
                        Case{"tcp close", false, ssl::error::stream_truncated}}) {
    SCOPED_TRACE(c.name);
    error_code seen;
    Run(
        [&](TlsStream& s) -> asio::awaitable<void> {
          char byte;
          std::tie(seen, std::ignore) = co_await s.async_read_some(asio::buffer(&byte, 1), use);
        },
        [&](ssl::stream<tcp::socket>& client) -> asio::awaitable<void> {
          if (c.closeNotify) {
            // Asio then waits for the peer's close_notify, which never comes:
            // the socket closes instead.
            co_await client.async_shutdown(use);
            co_return;
          }
          error_code ignored;
          client.next_layer().close(ignored);
        });
    EXPECT_EQ(seen, c.want) << seen.message();
  }
}

// Our shutdown reaches the peer as close_notify.
TEST_F(TlsStreamTest, ShutdownSendsCloseNotify) {
  error_code seen;
  Run(
      [&](TlsStream& s) -> asio::awaitable<void> {
        auto [ec, n] = co_await s.async_shutdown(use);
        EXPECT_FALSE(ec) << ec.message();
      },
      [&](ssl::stream<tcp::socket>& c) -> asio::awaitable<void> {
        char byte;
        std::tie(seen, std::ignore) = co_await c.async_read_some(asio::buffer(&byte, 1), use);
      });
  EXPECT_EQ(seen, asio::error::eof) << seen.message();
}

}  // namespace
}  // namespace zm::lan
