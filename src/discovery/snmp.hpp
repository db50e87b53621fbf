// The one SNMP exchange discovery needs: a version 2c GetRequest for four
// fixed objects with the community "public", and the reading of its answer.
// BER is written and read by hand; the reader never reads past its input,
// never makes more than the datagram holds, and answers every malformed
// datagram with nothing (the one "answer not parsed" outcome). It stays free
// of the error machinery so that it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace zm::discovery {

using Bytes = std::vector<uint8_t>;

// What an answer says about the device; empty strings when absent.
struct snmpIdentity {
  std::string description;
  std::string objectID;    // dotted
  std::string deviceType;  // dotted
  bool operator==(const snmpIdentity&) const = default;
};

// sysDescr.0, sysObjectID.0, hrDeviceType.1, hrDeviceDescr.1 for request id
// (0 … 2^31 − 1 as the scan makes them; any 32-bit value is written as is).
Bytes buildSNMPGet(uint32_t requestID);
// The identity in a GetResponse carrying requestID; nothing for anything
// else (not parsed: the caller goes on listening).
std::optional<snmpIdentity> parseSNMPResponse(std::span<const uint8_t> datagram, uint32_t requestID);

// BER pieces.
Bytes berInt(int64_t v);
Bytes berOID(std::string_view dotted);
struct berElement {
  uint8_t tag = 0;
  std::span<const uint8_t> content, rest;
};
// The element at the front of b; nothing when it is malformed or does not fit.
std::optional<berElement> berNext(std::span<const uint8_t> b);
std::string berToOID(std::span<const uint8_t> content);
// The first line of a device's text, printable, trimmed, at most 80 letters.
std::string cleanDescription(std::span<const uint8_t> bytes);

}  // namespace zm::discovery
