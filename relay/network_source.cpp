/*
 * Reduces a peer address to the unit the relay counts by: IPv4 as it is, IPv4-mapped IPv6 as its
 * IPv4 address, other IPv6 as its /64.
 */
#include "relay/network_source.hpp"

#include <algorithm>

namespace kestrel {

asio::ip::address connectionSource(const asio::ip::address& address) {
    if (address.is_v4()) return address;
    const asio::ip::address_v6 v6 = address.to_v6();
    // Mapped addresses all lie in ::/64; masked, every IPv4 client would share one source.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Zeroing the last eight bytes keeps the /64 prefix. The scope ID is kept, so link-local peers
    // on different interfaces stay apart.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes, v6.scope_id());
}

std::string connectionSourceText(const std::string& address) {
    std::error_code error;
    const asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error) return address;
    const asio::ip::address source = connectionSource(parsed);
    if (source.is_v4()) return source.to_string();
    return source.to_string() + "/64";
}

}  // namespace kestrel
