// The kinds of error every cabinet operation ends in, told apart by identity
// (ErrUnauthorized, ErrUnreachable, also through wrapping) and by type.
#pragma once

#include <string>

#include "core/error.hpp"

namespace zm::api {

inline const Error ErrUnauthorized = Error::Sentinel("устройство не авторизовано");
inline const Error ErrUnreachable = Error::Sentinel("сервер недоступен");

// The server's refusal, as its envelope (or its HTTP status) gave it.
struct APIError {
  int Status = 0;
  std::string Code, Message, CompanyName, RevokedAt;
  // Message, or "сервер ответил %d" when there is none.
  std::string Text() const;
};
Error MakeAPIError(APIError e);

// The cabinet unlinked this computer. Wraps ErrUnauthorized.
struct RevokedError {
  std::string CompanyName, At;
};
Error MakeRevokedError(RevokedError e);

}  // namespace zm::api
