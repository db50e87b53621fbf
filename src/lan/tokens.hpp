// Tokens that admit handheld terminals: the cabinet's one-time tickets and
// the station's own passes. Both are the claims' JSON in URL-safe Base64, a
// dot, and an HMAC-SHA-256 of that JSON under a key derived from the device
// secret with a label of the token's kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm::lan {

// Why a terminal was not admitted; each a fixed value.
inline const Error ErrBadSignature = Error::Sentinel("подпись не сходится");
inline const Error ErrExpired = Error::Sentinel("срок вышел");
inline const Error ErrOtherConnector = Error::Sentinel("выписан на другой Мостин");
inline const Error ErrOtherCompany = Error::Sentinel("выписан на другую компанию");
inline const Error ErrTicketUsed = Error::Sentinel("билет уже использован");
inline const Error ErrTerminalRevoked = Error::Sentinel("ТСД отвязан от кабинета");

// The cabinet signs tickets with a key derived with this label; a pass
// label that differs keeps a ticket from passing as a pass and back.
inline constexpr std::string_view kTicketLabel = "zenvir-mostin:lan-ticket:1";
inline constexpr std::string_view kPassLabel = "zenvir-mostin:lan-pass:1";

// HMAC-SHA-256 under the device secret over the label: the kind's key.
std::string derivedKey(std::string_view secret, std::string_view label);

std::string signToken(std::string_view key, std::string_view claims);
// The claims bytes when the signature matches.
Result<std::string> openToken(std::string_view key, std::string_view token);

struct TicketClaims {
  std::string Connector;  // connectDeviceId
  std::string Terminal;   // tsdDeviceId
  int64_t Company = 0;    // companyId
  int64_t Expires = 0;    // exp, seconds since 1970 UTC
  std::string Nonce;
};

struct PassClaims {
  std::string Connector, Terminal;
  int64_t Company = 0;
  int64_t Expires = 0;
};

// The pass's JSON with its keys in their fixed order.
std::string EncodePass(const PassClaims& p);
Result<TicketClaims> DecodeTicket(std::string_view json);
Result<PassClaims> DecodePass(std::string_view json);

}  // namespace zm::lan
