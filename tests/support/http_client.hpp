// A blocking HTTP/1.1 client for integration tests: every header is the
// test's to choose (or leave out), including Host and Origin.
#pragma once

#include <map>
#include <optional>
#include <string>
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

}  // namespace zm::testing
