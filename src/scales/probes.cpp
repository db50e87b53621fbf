/*
 * Runs identification attempts one after another, each on a newly dialled link, so that unread
 * bytes of one protocol's exchange do not reach the next.
 */
#include "scales/probes.hpp"

#include "scales/link.hpp"
#include "scales/protocols.hpp"

namespace asio = boost::asio;

namespace zm::scales {

asio::awaitable<std::optional<Probed>> probeInTurn(ScopePtr ctx, std::string host, int port,
                                                   std::vector<ProbeAttempt> attempts) {
  for (auto& attempt : attempts) {
    auto opened = co_await openTCP(ctx, host, port);
    if (!opened) co_return std::nullopt;
    std::shared_ptr<Link> link = *opened;
    // Closing the link is what interrupts a read when the context ends.
    auto closer = ctx->OnCancel([link] { (void)link->Close(); });
    auto found = co_await attempt(link);
    closer.Release();
    (void)link->Close();
    if (found) co_return found;
    // An attempt cut short by cancellation can look like a plain miss; without this test the loop
    // would go on to dial for the next one.
    if (ctx->IsCancelled()) co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace zm::scales
