#pragma once

// Finding the paired relay and opening an authenticated connection to it: at its stored address
// first, and when what answers there is not the relay, at every address advertised under its
// name. DNS-SD names prove nothing (any program on the network can advertise any name), so an
// address found by name is used, and stored, only once a handshake with this device's key has
// succeeded there; the stored address stays, and is tried first again on the next use.
//
// At the stored address, the relay this device paired with answers for itself: a clean end of
// stream there means it no longer knows the device (revoked), a reset that it is busy, and
// neither sends the agent looking elsewhere. Anything else there (nothing listening, or a peer
// that cannot prove it holds the key) does.

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/agent/paired_relays.hpp"
#include "app/agent/relay_connection.hpp"
#include "relay/relay_client.hpp"

namespace kestrel::agent {

// No connection to the relay could be opened. what() is the rest of the line
// "relay “NAME” at ADDRESS<what()>", as describeRelayFailure gives it: it starts with
// " is unreachable: " or ": ".
class RelayNotReached : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RelayLocator {
public:
    // The addresses (host:port) of every service advertised under the relay's name, in the
    // order to try them. May block for a few seconds; throws std::runtime_error with one line
    // when the lookup itself fails (no avahi-daemon).
    using LookUp = std::function<std::vector<std::string>(const std::string& relayName)>;
    // Keeps the address at which the relay has proved itself (PairedRelays::updateAddress).
    // A failure to store is reported on the log and the connection used all the same.
    using Store = std::function<void(const UUID& deviceID, const std::string& address)>;

    RelayLocator(PairedRelay relay, SymmetricKey key, std::string clientName, LookUp lookUp,
                 Store store, std::ostream& log);

    // A connection to the relay with the handshake done under this device's key. Writes one
    // line on the log when the relay has moved. Throws RelayNotReached. Runs on the caller's
    // executor; several may run at once.
    asio::awaitable<RelayClient> connect();

    // The relay as known now: its address is the last one at which it proved itself.
    const PairedRelay& relay() const noexcept { return relay_; }

private:
    // How one address answered: step and failure as openPaired left them.
    struct Attempt {
        RelayStep step = RelayStep::connecting;
        std::exception_ptr failure;
    };

    asio::awaitable<Attempt> attempt(std::string address, std::optional<RelayClient>& connection);
    asio::awaitable<std::optional<RelayClient>> lookByName(std::string& problem);
    void adopt(const std::string& address);
    std::string candidateProblem(const std::string& address, const Attempt& attempt) const;

    PairedRelay relay_;
    SymmetricKey key_;
    std::string clientName_;
    LookUp lookUp_;
    Store store_;
    std::ostream& log_;
};

}  // namespace kestrel::agent
