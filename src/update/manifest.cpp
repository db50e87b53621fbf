// The manifest on the update server and the version rule.
#include <charconv>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/strings.hpp"
#include "update/detail.hpp"
#include "update/update.hpp"

namespace zm::update {

namespace asio = boost::asio;

Result<void> Read(const json::Value& v, Manifest& m) {
  if (!v.is_object()) return Fail(json::TypeError(v, "объект"));
  return json::ObjectReader(v)
      .Field("version", m.Version)
      .Field("url", m.URL)
      .Field("size", m.Size)
      .Field("sha256", m.SHA256)
      .Field("signature", m.Signature)
      .Field("minVersion", m.MinVersion)
      .Field("date", m.Date)
      .Field("notes", m.Notes)
      .Finish();
}

std::string detail::withQuery(const std::string& url, std::string_view name, std::string_view value) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string escaped = boost::urls::encode(value, boost::urls::unreserved_chars, opt);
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
  if (resp->Status != 200) co_return Fail(Errorf("манифест обновлений: {}", resp->StatusLine()));
  if (resp->BodyError) co_return Fail(Errorf("манифест обновлений повреждён: {}", *resp->BodyError));
  Manifest m;
  if (auto r = json::Decode(resp->Body, m); !r) co_return Fail(Errorf("манифест обновлений повреждён: {}", r.error()));
  if (m.Version.empty() || m.URL.empty() || m.SHA256.empty())
    co_return Fail(Error("в манифесте нет версии, ссылки или суммы"));
  co_return m;
}

namespace {

int64_t readPiece(std::string_view piece) {
  piece = TrimSpace(piece);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return n;
}

}  // namespace

std::array<int64_t, 3> parts(std::string_view v) {
  v = TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    // The third piece keeps any further dots, and then does not read.
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = readPiece(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = parts(a), y = parts(b);
  for (size_t i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  return 0;
}

bool Newer(std::string_view a, std::string_view b) { return CompareVersions(a, b) > 0; }

}  // namespace zm::update
