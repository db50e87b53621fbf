/*
 * Relays a caller's cancellation to a coroutine's strand through a link that the installed handler
 * shares.
 */
#include "core/spawn_on.hpp"

namespace zm::detail {

std::shared_ptr<SpawnLink> LinkCancellation(boost::asio::cancellation_slot caller,
                                            const boost::asio::any_io_executor& strand) {
  auto link = std::make_shared<SpawnLink>();
  if (caller.is_connected()) {
    caller.assign([link, strand](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [link, type] {
        // Checked on the strand, so a request arriving after completion emits nothing.
        if (!link->done) link->signal.emit(type);
      });
    });
  }
  return link;
}

}  // namespace zm::detail
