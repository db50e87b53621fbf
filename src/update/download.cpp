// The new program file, fetched and verified.
#include "update/detail.hpp"
#include "update/update.hpp"

namespace zm::update {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> Download(ScopePtr scope, std::shared_ptr<net::HTTPClient> http, Manifest m,
                                              std::string key) {
  net::HTTPRequest req{.Method = "GET", .URL = detail::withQuery(m.URL, "v", m.Version)};
  // A longer body is cut here; the checks below then refuse it.
  req.MaxBody = kMaxDownload;
  auto op = http->Do(std::move(req), std::move(scope));
  auto resp = co_await std::move(op);
  if (!resp) co_return Fail(resp.error());
  if (resp->Status != 200) co_return Fail(Errorf("скачивание обновления: {}", resp->StatusLine()));
  if (resp->BodyError) co_return Fail(*resp->BodyError);
  // The body is held once: verified where it lies, then moved on.
  if (auto r = Verify(resp->Body, m, key); !r) co_return Fail(r.error());
  co_return std::move(resp->Body);
}

}  // namespace zm::update
