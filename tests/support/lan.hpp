// A private LAN for tests that send packets beyond loopback: network
// namespaces joined by a bridge that lives in a namespace of its own.
// Nothing is made in the machine's own namespace, and every namespace (with
// its links) is removed when the Lan ends, also when the test failed.
#pragma once

#include <string>
#include <vector>

namespace zm::testing {

class Lan {
 public:
  // Why network namespaces cannot be made here, or "" when they can.
  static std::string Unavailable();

  // subnet: the first three numbers of the /24, as "10.77.0".
  explicit Lan(std::string subnet);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // A host with eth0 at subnet.host/24 and hardware address mac ("" keeps
  // the kernel's); returns its namespace.
  std::string AddHost(int host, const std::string& mac = "");
  // A namespace of its own, on no link yet.
  std::string AddNamespace(const std::string& role);
  std::string Address(int host) const { return subnet_ + "." + std::to_string(host); }
  // A veth link between two namespaces: ifA with cidrA in a, ifB with cidrB
  // (and hardware address macB when given) in b.
  static void Connect(const std::string& a, const std::string& ifA, const std::string& cidrA, const std::string& b,
                      const std::string& ifB, const std::string& cidrB, const std::string& macB = "");
  // The command that runs a program inside ns.
  static std::vector<std::string> Launcher(const std::string& ns);

  // Runs the ip tool; throws with its output when it fails.
  static void Ip(const std::vector<std::string>& args);
  // Runs nft inside ns with the given rules file text.
  static void Nft(const std::string& ns, const std::string& rules);

 private:
  std::string prefix_, subnet_, hub_;
  int next_ = 0;
  std::vector<std::string> namespaces_;
};

// The calling thread works in namespace ns while this lives: its sockets and
// the processes it starts are there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int own_ = -1;
};

}  // namespace zm::testing
