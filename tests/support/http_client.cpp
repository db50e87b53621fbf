#include "support/http_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace zm::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The stored names are in lower case, so name must be too: "Content-Type" finds nothing where
// "content-type" does. An absent header and an empty one both give ""; Has tells them apart.
std::string HttpReply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpReply Http(int port, const HttpCall& call) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  // insert appends, so a header listed twice is sent twice. The set after it replaces instead: a
  // Connection value from the test gives way to "close".
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  req.set(http::field::connection, "close");
  req.body() = call.body;
  // Fills in Content-Length from the body. A POST without a body announces 0, while a GET without
  // one gets no length from here.
  if (!call.body.empty() || call.method == "POST") req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes (64 MiB), above Beast's default; a longer body ends the read with
  // an error, which is thrown below.
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  http::read(sock, buf, parser, ec);
  if (ec && ec != http::error::end_of_stream) throw std::runtime_error("http read: " + ec.message());
  HttpReply out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers.emplace(name, std::string(f.value()));
  }
  out.body = res.body();
  return out;
}

// Binds port 0, for which the system picks a free port, and reads the number back. The acceptor
// closes on return, so the number is not reserved for the caller.
int FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

namespace {

#ifdef _WIN32
// Winsock's handles are small numbers too; the tests keep them as int.
int openSocket() { return static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)); }
int pollOne(pollfd* p, int ms) { return ::WSAPoll(p, 1, ms); }
constexpr int kNoSignal = 0;
#else
int openSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int pollOne(pollfd* p, int ms) { return ::poll(p, 1, ms); }
// Writing to a connection the peer has closed would raise SIGPIPE and end the test process; with
// this flag send fails and exchange throws.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// Port and address go in network byte order: 8080 (0x1F90) is stored as the bytes 1F 90.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

void CloseSocket(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

// A failed socket() needs no check of its own: bind on -1 fails too and leads to the same -1.
int ListenOn(int port) {
  int fd = openSocket();
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

int ConnectTo(int port) {
  int fd = openSocket();
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

namespace {

RawReply exchange(int fd, std::string_view bytes, std::chrono::milliseconds wait, bool untilFirst) {
  const auto begun = std::chrono::steady_clock::now();
  if (!bytes.empty() && ::send(fd, bytes.data(), static_cast<int>(bytes.size()), kNoSignal) != static_cast<int>(bytes.size()))
    throw std::runtime_error("raw send failed");
  RawReply out;
  const auto deadline = begun + wait;
  while (!out.closed && !(untilFirst && !out.bytes.empty())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than 1 ms left truncates to 0 and ends the loop. A negative value must not reach poll,
    // which would take it as no time limit.
    if (left.count() <= 0) break;
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    if (pollOne(&p, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    int n = static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (n <= 0) out.closed = true;
    else out.bytes.append(buf, static_cast<size_t>(n));
  }
  out.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  return out;
}

}  // namespace

// "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and 12 bytes are the least that hold
// it: "HTTP/1.1 404 Not Found" gives 404. Another protocol version also gives 0.
int RawReply::Status() const {
  if (!bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12) return 0;
  return std::stoi(bytes.substr(9, 3));
}

RawReply SendRaw(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
  return exchange(fd, bytes, wait, false);
}

RawReply FirstAnswer(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
  return exchange(fd, bytes, wait, true);
}

}  // namespace zm::testing
