#pragma once

// Where a connection comes from, as far as the relay can tell one party from another: rationing,
// caps and pairing evidence all count per source.

#include <asio/ip/address.hpp>

#include <string>

namespace kestrel {

// What one party controls: an IPv4 address, also when it arrives IPv4-mapped (::ffff:a.b.c.d) on
// a dual-stack socket, or an IPv6 /64, the smallest prefix a single host is commonly given whole
// (RFC 4291 §2.5.1, RFC 7934).
asio::ip::address connectionSource(const asio::ip::address& address);

// The same for an address as text: itself for IPv4, "2001:db8:1:2::/64" for IPv6. Text that is
// no address is its own source.
std::string connectionSourceText(const std::string& address);

}  // namespace kestrel
