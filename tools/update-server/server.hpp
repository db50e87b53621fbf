// A stand-in for the update server: a manifest signed with a given key and
// the executable it names, with a switch for every way a server or an
// attacker can get them wrong.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "update-server/raw_server.hpp"

namespace zm::updatesim {

// What the server offers. Fault names one of Faults(), "" for none.
struct Offer {
  std::string Version = "1.6.0";
  std::string File;  // the executable
  std::string Fault;
  // The download answers only after this (to overlap checks).
  std::chrono::milliseconds DownloadDelay{0};
};

// Every fault, with what it does.
struct FaultInfo {
  std::string Name, About;
};
const std::vector<FaultInfo>& Faults();

class Server {
 public:
  // Signs with this private key (PEM).
  explicit Server(std::string keyPEM);
  ~Server();

  // "http://127.0.0.1:port/apps/zenvir-mostin.json"
  std::string ManifestURL() const;
  int Port() const;
  // Takes effect for the next request; false for an unknown fault.
  bool Set(Offer offer);
  // The manifest as it is served now (for people trying it by hand).
  std::string Manifest() const;

  int ManifestRequests() const;
  int Downloads() const;
  // Every request target, in order.
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<RawServer> http_;
};

}  // namespace zm::updatesim
