// Fetching the manifest from the update server.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "update/detail.hpp"
#include "update/update.hpp"

namespace zm::update {

namespace asio = boost::asio;

// Escapes the value alone; url and name go in as they are. The value "1.2+b 3" becomes
// "1.2%2Bb+3": a space turns into a plus, so a real plus has to be escaped.
std::string detail::withQuery(const std::string& url, std::string_view name, std::string_view value) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string escaped = boost::urls::encode(value, boost::urls::unreserved_chars, opt);
  // "m.json" with t = 5 gives "m.json?t=5", while "m.json?c=1" already has a query and gives
  // "m.json?c=1&t=5".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(name) + "=" + escaped;
}

asio::awaitable<Result<Manifest>> Fetch(ScopePtr scope, std::shared_ptr<net::HTTPClient> http, std::string manifestURL,
                                        NowFunc now) {
  // The query defeats caches between here and the update server.
  auto seconds = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  net::HTTPRequest req{.Method = "GET", .URL = detail::withQuery(manifestURL, "t", std::to_string(seconds))};
  req.MaxBody = kMaxManifest;
  auto op = http->Do(std::move(req), std::move(scope));
  auto resp = co_await std::move(op);
  if (!resp) co_return Fail(resp.error());
  // Only 200 passes, so an error page is reported by its status and is not parsed as a broken
  // manifest.
  if (resp->Status != 200) co_return Fail(Errorf("манифест обновлений: {}", resp->StatusLine()));
  if (resp->BodyError) co_return Fail(Errorf("манифест обновлений повреждён: {}", *resp->BodyError));
  // Fields that are absent or empty are refused in there, not here.
  co_return DecodeManifest(resp->Body);
}

}  // namespace zm::update
