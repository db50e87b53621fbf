// The support website's form handler.
#include "core/strings.hpp"
#include "support/support.hpp"

#ifndef ZM_SUPPORT_SITE
#error "ZM_SUPPORT_SITE names the support website's host (empty: none)"
#endif
#ifndef ZM_SUPPORT_KEY
#error "ZM_SUPPORT_KEY is the key the support website expects (empty: none)"
#endif

namespace zm::support {

namespace asio = boost::asio;

namespace {

// Bounds the body read from the website; only the beginning matters for the verdict.
constexpr size_t kAnswerLimit = 4096;
// In bytes, so Cyrillic text shows about half as many letters.
constexpr size_t kAnswerShown = 120;

// At most n bytes, never half a letter.
std::string_view cutUTF8(std::string_view s, size_t n) {
  // Returning here also guarantees that s[n] below exists.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // s[n] is the first byte left out; while it is a continuation byte, the cut moves back to the
  // start of its letter. "да" is four bytes: with n = 3 the cut moves to 2 and leaves "д".
  return s.substr(0, n);
}

}  // namespace

asio::awaitable<Result<void>> SiteSender::Send(ScopePtr scope, Report r) const {
  net::HTTPRequest req{.Method = "POST", .URL = Endpoint};
  req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "ZenvirMostin/" + r.Version}};
  req.Body = net::EncodeQuery(r.Form(Key));
  req.MaxBody = kAnswerLimit;
  auto op = HTTP->Do(std::move(req), std::move(scope));
  auto resp = co_await std::move(op);
  if (!resp) co_return Fail(Errorf("сайт недоступен: {}", resp.error()));
  // A body that failed to arrive is an error whatever the status, since the verdict is in the
  // text.
  if (resp->BodyError) co_return Fail(Errorf("сайт недоступен: {}", *resp->BodyError));
  std::string_view text = TrimSpace(resp->Body);
  // Status 200 alone is not enough: any other text is reported as a refusal.
  if (resp->Status == 200 && text.starts_with("ok")) co_return Ok();
  std::string_view shown = text.empty() ? "пустой ответ" : cutUTF8(text, kAnswerShown);
  co_return Fail(Errorf("сайт не принял журнал ({}): {}", resp->Status, shown));
}

SiteSender NewSiteSender(std::string host, std::string key) {
  return {"https://" + host + "/wp-admin/admin-post.php", std::move(key),
          net::NewHTTPClient({.Timeout = kSiteTimeout})};
}

std::optional<SiteSender> ConfiguredSiteSender() {
  std::string_view host = ZM_SUPPORT_SITE, key = ZM_SUPPORT_KEY;
  // A host without a key, or a key without a host, counts as no website.
  if (host.empty() || key.empty()) return std::nullopt;
  return NewSiteSender(std::string(host), std::string(key));
}

}  // namespace zm::support
