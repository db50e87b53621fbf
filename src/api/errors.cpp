/*
 * Wraps the server's refusals as typed errors with a readable text.
 */
#include "api/errors.hpp"

#include <fmt/format.h>

namespace zm::api {

std::string APIError::Text() const { return Message.empty() ? fmt::format("сервер ответил {}", Status) : Message; }

Error MakeAPIError(APIError e) {
  // Taken before the move below, which may empty the strings.
  std::string text = e.Text();
  return Error::Typed(std::move(e), std::move(text));
}

Error MakeRevokedError(RevokedError e) {
  return Error::Typed(std::move(e), "этот компьютер отключили в кабинете", {ErrUnauthorized});
}

}  // namespace zm::api
