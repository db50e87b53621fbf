// Why the cabinet's page may not link this computer with one button; each
// has its own answer on the local API.
#pragma once

#include "core/error.hpp"

namespace zm::pairing {

inline const Error ErrRemoteSession = Error::Sentinel("удалённый сеанс: подключение только кодом");
inline const Error ErrAlreadyAsking = Error::Sentinel("Уже ждёт подтверждения в окне Мостина");
inline const Error ErrCooldown = Error::Sentinel("Только что выбрали «Не подключать». Попробуйте через полминуты");
inline const Error ErrRequestExpired = Error::Sentinel("Запрос на подключение устарел");
inline const Error ErrOriginRefused = Error::Sentinel("Этой странице подключаться нельзя");

}  // namespace zm::pairing
