/*
 * Splits absolute addresses into the parts the clients dial and send, and writes query strings.
 * ParseURL fills in the scheme's port and a "/" path when the address lacks them, so the other
 * code can use the fields as they are. EncodeQuery sorts and escapes parameters, which makes its
 * output independent of the order of distinct names.
 */
#include "net/url.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "net/dial.hpp"

namespace zm::net {
namespace {

int defaultPort(const std::string& scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

// Letters, digits and "-._~" stay as they are: "a b&c" becomes "a+b%26c".
std::string escape(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

}  // namespace

std::string URL::Address() const { return JoinHostPort(Host, Port); }

// For https, port 443 gives "localhost" and 8443 gives "localhost:8443"; an IPv6 host gets its
// brackets back.
std::string URL::HostHeader() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (Port == defaultPort(Scheme)) return host;
  return host + ":" + std::to_string(Port);
}

// The grammar is that of an absolute URI, so relative addresses and ones with a "#" fragment are
// refused.
Result<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Fail(Errorf("адрес «{}» не разобран", text));
  const auto& u = *parsed;
  URL out;
  out.Scheme = std::string(u.scheme());
  std::transform(out.Scheme.begin(), out.Scheme.end(), out.Scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (out.Scheme != "http" && out.Scheme != "https" && out.Scheme != "ws" && out.Scheme != "wss")
    return Fail(Errorf("адрес «{}» не разобран: схема «{}» не поддерживается", text, out.Scheme));
  out.Host = u.host_address();
  if (out.Host.empty()) return Fail(Errorf("адрес «{}» не разобран: в нём нет узла", text));
  out.Port = defaultPort(out.Scheme);
  if (u.has_port()) {
    // port_number is 0 for a written 0, for an empty port and for one too large for 16 bits, such
    // as 70000.
    if (u.port_number() == 0) return Fail(Errorf("адрес «{}» не разобран: неверный порт", text));
    out.Port = u.port_number();
  }
  // The encoded text is kept, so escapes such as "%2F" reach the server as they were written.
  out.Target = std::string(u.encoded_path());
  if (out.Target.empty()) out.Target.push_back('/');
  if (u.has_query()) {
    out.Target.push_back('?');
    out.Target.append(u.encoded_query());
  }
  return out;
}

std::string EncodeQuery(Query query) {
  // Stable, so values under the same name keep the caller's order: b=2, a=9, a=1 gives
  // "a=9&a=1&b=2".
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

}  // namespace zm::net
