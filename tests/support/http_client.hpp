// A blocking HTTP/1.1 client for integration tests: every header is the
// test's to choose (or leave out), including Host and Origin.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm::testing {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  // Sent exactly as given; no Host unless listed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one request to 127.0.0.1:port and reads the whole answer.
HttpReply Http(int port, const HttpCall& call);
// A port nobody listens on right now.
int FreePort();
// A socket listening on 127.0.0.1:port, or -1 when the port is taken.
int ListenOn(int port);
// A socket connected to 127.0.0.1:port, or -1.
int ConnectTo(int port);
void CloseSocket(int fd);

// What a raw caller saw: the bytes the server sent, whether it closed the
// connection, and when (since the call began).
struct RawReply {
  std::string bytes;
  bool closed = false;
  std::chrono::milliseconds after{0};
  // The status line's code, 0 when nothing came.
  int Status() const;
};
// Sends bytes on the open socket (nothing when empty), then reads until the
// server closes the connection or the time is up.
RawReply SendRaw(int fd, std::string_view bytes, std::chrono::milliseconds wait);
// The same until the first bytes of an answer have come.
RawReply FirstAnswer(int fd, std::string_view bytes, std::chrono::milliseconds wait);

}  // namespace zm::testing
