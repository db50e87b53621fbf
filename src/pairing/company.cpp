/*
 * Polls for a company number that the stored binding lacks and saves it when it arrives.
 * RememberCompany alternates fillCompany with a sleep until the sleep reports the end. A pass with
 * nothing to fill costs one configuration read, and the loop goes on because a later binding may
 * lack the number too.
 */
#include "pairing/manager.hpp"

namespace zm::pairing {

namespace asio = boost::asio;

namespace {

constexpr auto kCompanyEvery = std::chrono::seconds(60);

asio::awaitable<void> fillCompany(ScopePtr scope, std::shared_ptr<config::Config> cfg, CompanyFunc company,
                                  LoggerPtr logger) {
  auto [wanted, deviceID] = cfg->Read([](const config::Data& d) {
    return std::pair{!d.Server.empty() && !d.SecretToken.empty() && d.CompanyID == 0, d.DeviceID};
  });
  if (!wanted) co_return;
  auto op = company(scope);
  auto info = co_await std::move(op);
  if (!info) {
    if (logger && !scope->IsCancelled()) logger->Printf("номер компании не получен: {}", info.error());
    co_return;
  }
  // The binding may have changed while the server was asked.
  bool filled = cfg->Update([&](config::Data& d) {
    // The device id ties the answer to the binding it was asked for; after a relink in the
    // meantime the answer is dropped. A number of 0 is still unknown, so a later pass asks again.
    if (d.DeviceID != deviceID || d.Server.empty() || d.SecretToken.empty() || info->CompanyID == 0) return false;
    d.CompanyID = info->CompanyID;
    // An empty name in the answer does not wipe the stored one.
    if (!info->CompanyName.empty()) d.CompanyName = info->CompanyName;
    d.CompanyINN = info->CompanyINN;
    return true;
  });
  if (!filled) co_return;
  if (auto r = cfg->Save(); !r && logger) logger->Printf("настройки не сохранились: {}", r.error());
}

}  // namespace

asio::awaitable<void> RememberCompany(ScopePtr scope, std::shared_ptr<config::Config> cfg, CompanyFunc company,
                                      LoggerPtr logger, SleepFunc sleep) {
  for (;;) {
    auto fill = fillCompany(scope, cfg, company, logger);
    co_await std::move(fill);
    auto pause = sleep(scope, kCompanyEvery);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace zm::pairing
