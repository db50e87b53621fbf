// A bare HTTP/1.1 server on 127.0.0.1 for the update and support website
// simulators: one answer per connection, and answers a real server should
// never give (cut short, never sent, larger than memory) on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zm::updatesim {

struct Request {
  std::string Method;
  std::string Target;                          // path and query as sent
  std::string Path;                            // without the query
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

struct Reply {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // A body made piece by piece instead of Body: Length bytes, each piece
  // written by Fill(offset, buffer, size). It never sits in memory whole.
  uint64_t Length = 0;
  std::function<void(uint64_t offset, char* out, size_t n)> Fill;
  // The connection closes after this many body bytes, whatever the length said.
  uint64_t StopAfter = std::numeric_limits<uint64_t>::max();
  // Nothing is sent for this long (the connection stays open).
  std::chrono::milliseconds Wait{0};
};

class RawServer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // Listens on a free port of 127.0.0.1 on a thread of its own.
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const;
  std::string BaseURL() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zm::updatesim
