/*
 * Builds the callback that records a revocation, clears the binding and then tells the agent.
 */
#include "app/revocation.hpp"

namespace zm::app {

agent::Agent::RevokedFunc revocationHandler(std::shared_ptr<config::Config> cfg, LoggerPtr logger,
                                            std::weak_ptr<agent::Agent> agent) {
  return [cfg, logger, agent](const api::RevokedError& e) {
    logger->Print("этот компьютер отключили в кабинете: привязка сброшена, сам Мостин обратно не подключится");
    // Built before Unbind, which clears the company name used as the fallback.
    config::RevokedLink link{
        .CompanyName = e.CompanyName.empty() ? cfg->Read([](const config::Data& d) { return d.CompanyName; }) : e.CompanyName,
        .At = e.At};
    if (auto r = cfg->Unbind(link); !r) logger->Printf("настройки не сохранились: {}", r.error());
    // A weak reference, so the callback does not keep the agent alive.
    if (auto a = agent.lock()) a->BindingChanged();
  };
}

}  // namespace zm::app
