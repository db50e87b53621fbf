#include "core/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace zm {

boost::asio::any_io_executor BlockingExecutor() {
  // Lives for the whole process; threads start on first use.
  static auto* pool = new boost::asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace zm
