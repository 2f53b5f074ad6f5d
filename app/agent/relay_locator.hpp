#pragma once

// Finding the paired relay and opening an authenticated connection to it: at its stored address
// first, and when what answers there is not the relay, at every address advertised under its
// name. DNS-SD names prove nothing (any program on the network can advertise any name), so an
// address found by name is used, and stored, only once a handshake with this device's key has
// succeeded there; the stored address stays, and is tried first again on the next use.
//
// Whatever fails at the stored address sends the agent looking by name, a turn-away included:
// a clean end of stream or a reset proves nothing about who sent it, since the relay has no way
// to refuse a device it no longer knows under that device's key, and once the relay has moved,
// any local user may hold the port it kept. So a revoked device, and a busy relay, are told so
// only after the lookup has found nothing better, in the line that says what the stored address
// did.
//
// The pairing in use can change while the agent runs (`kestrel-agent pair --replace`): a Reread
// given to followPairing says so, and the next connection is opened under the new identity.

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

    // Another pairing with the relay, to use from now on in place of `current`.
    struct Pairing {
        PairedRelay relay;
        SymmetricKey key;
    };
    // Looks at the stored pairings again: the one that now stands for current when it is
    // another (current was replaced), else none. Called before each use, so it must be cheap
    // while nothing has changed. May throw std::runtime_error with one line.
    using Reread = std::function<std::optional<Pairing>(const PairedRelay& current)>;

    RelayLocator(PairedRelay relay, SymmetricKey key, std::string clientName, LookUp lookUp,
                 Store store, std::ostream& log);

    void followPairing(Reread reread) { reread_ = std::move(reread); }
    // Takes up a pairing that replaced the one in use, saying so on the log: true when it did,
    // and connections opened before are of the old identity. A failure to reread is reported
    // on the log (once until it changes) and the pairing in use kept.
    bool rereadPairing();

    // A connection to the relay with the handshake done under this device's key (the pairing in
    // use when it starts). Writes one line on the log when the relay has moved. Throws
    // RelayNotReached. Runs on the caller's executor; several may run at once.
    asio::awaitable<RelayClient> connect();

    // The relay as known now: its address is the last one at which it proved itself.
    const PairedRelay& relay() const noexcept { return relay_; }

private:
    // How one address answered: step and failure as openPaired left them.
    struct Attempt {
        RelayStep step = RelayStep::connecting;
        std::exception_ptr failure;
    };

    asio::awaitable<Attempt> attempt(const Pairing& pairing, std::string address,
                                     std::optional<RelayClient>& connection);
    asio::awaitable<std::optional<RelayClient>> lookByName(const Pairing& pairing,
                                                           std::string& problem);
    void adopt(const UUID& deviceID, const std::string& address);
    std::string candidateProblem(const std::string& relayName, const std::string& address,
                                 const Attempt& attempt) const;

    PairedRelay relay_;
    SymmetricKey key_;
    std::string clientName_;
    LookUp lookUp_;
    Store store_;
    std::ostream& log_;
    Reread reread_;
    std::string lastRereadProblem_;
};

}  // namespace kestrel::agent
