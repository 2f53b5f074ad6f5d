#pragma once

// Pairing helpers: the codes, the bootstrap key both sides derive from a phone's code, and the
// long-term key a paired device receives. The code never crosses the network; a device proves
// it read the code by completing a secure-channel handshake under a key made from it.
//
// Two forms of code, told apart by their length alone:
//   - a phone's code, six digits, for the phone app's exchange (and only that one): the server
//     hello of that exchange lets whoever received it search the million codes offline;
//   - a computer's code, eight digits, for kestrel-agent's CPace exchange (and only that one),
//     which nothing on the wire can be searched against.
// The length is the one thing about a code that an attacker in the middle cannot forge: a flag
// on the wire would be the attacker's to set. So kestrel-agent refuses a six-digit code before it
// sends anything (whoever relayed its CPace share could otherwise pair with that code through
// the searchable exchange and hand it the key it got), and the relay refuses each exchange
// with the other form's code.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/crypto.hpp"

namespace kestrel::Pairing {

inline constexpr std::size_t longTermKeyLength = 32;
inline constexpr std::uint32_t codeSpace = 1'000'000;
inline constexpr std::size_t phoneCodeLength = 6;
inline constexpr std::uint32_t computerCodeSpace = 100'000'000;
inline constexpr std::size_t computerCodeLength = 8;

// Six ASCII digits with leading zeros: the source's value modulo one million. Calls the source
// exactly once.
std::string generateCode(const std::function<std::uint32_t()>& source);

// A value drawn uniformly from 0 to 999,999 by the secure random source (rejection sampling,
// so no code is likelier than another): the source the relay gives generateCode.
std::uint32_t secureCodeSource();

// Eight ASCII digits with leading zeros, every one of the 10^8 codes equally likely.
std::string generateComputerCode();

// HKDF-SHA256 over the code's numeric characters (salt "tidewell-relay-pairing-v1", info
// "bootstrap-psk", 32 bytes). A character is kept when its first code point has a Unicode
// Numeric_Type other than None, so "123 456", "12-34-56" and "123456" give the same key, while
// a digit of another script keeps its own UTF-8 bytes and gives another key. Never fails.
SymmetricKey bootstrapPSK(std::string_view code);

// 32 fresh bytes from the secure random source.
SymmetricKey generateLongTermPSK();

}  // namespace kestrel::Pairing
