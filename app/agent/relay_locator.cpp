#include "app/agent/relay_locator.hpp"

#include <algorithm>

namespace kestrel::agent {
namespace {

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

}  // namespace

RelayLocator::RelayLocator(PairedRelay relay, SymmetricKey key, std::string clientName,
                           LookUp lookUp, Store store, std::ostream& log)
    : relay_(std::move(relay)),
      key_(std::move(key)),
      clientName_(std::move(clientName)),
      lookUp_(std::move(lookUp)),
      store_(std::move(store)),
      log_(log) {}

bool RelayLocator::rereadPairing() {
    if (!reread_) return false;
    std::optional<Pairing> next;
    try {
        next = reread_(relay_);
        lastRereadProblem_.clear();
    } catch (const std::exception& error) {
        if (lastRereadProblem_ != error.what()) {
            lastRereadProblem_ = error.what();
            log_ << "kestrel-agent: the paired relays could not be read again (the pairing in use "
                    "stays): "
                 << error.what() << std::endl;
        }
        return false;
    }
    if (!next || next->relay.deviceID == relay_.deviceID) return false;
    log_ << "kestrel-agent: using the new pairing with relay " << quoted(next->relay.relayName)
         << " at " << next->relay.address << " (device " << next->relay.deviceID.uuidString()
         << ") from now on" << std::endl;
    relay_ = std::move(next->relay);
    key_ = std::move(next->key);
    return true;
}

asio::awaitable<RelayClient> RelayLocator::connect() {
    // The pairing may be replaced while this runs; the connection is of the one it began with.
    const Pairing pairing{relay_, key_};
    std::optional<RelayClient> connection;
    const Attempt atStored = co_await attempt(pairing, pairing.relay.address, connection);
    if (connection) co_return std::move(*connection);
    // Also after a clean end of stream or a reset: see the header. The line keeps what the
    // stored address did, and adds what the lookup met.
    std::string problem = describeRelayFailure(atStored.step, atStored.failure);
    std::optional<RelayClient> found = co_await lookByName(pairing, problem);
    if (!found) throw RelayNotReached(problem);
    co_return std::move(*found);
}

asio::awaitable<RelayLocator::Attempt> RelayLocator::attempt(
    const Pairing& pairing, std::string address, std::optional<RelayClient>& connection) {
    PairedRelay target = pairing.relay;
    target.address = std::move(address);
    Attempt result;
    try {
        co_await withDeadline(openPaired(target, pairing.key, clientName_, connection, result.step),
                              handshakeLimit);
    } catch (...) {
        result.failure = std::current_exception();
        connection.reset();
    }
    co_return result;
}

// Tries every address advertised under the relay's name but the stored one (tried already), in
// the order found, and takes the first where the handshake succeeds. What each of the others
// said is added to problem.
asio::awaitable<std::optional<RelayClient>> RelayLocator::lookByName(const Pairing& pairing,
                                                                     std::string& problem) {
    std::vector<std::string> candidates;
    try {
        candidates = lookUp_(pairing.relay.relayName);
    } catch (const std::exception& error) {
        problem += "; looking for it by name failed: " + std::string(error.what());
        co_return std::nullopt;
    }
    std::vector<std::string> tried{pairing.relay.address};
    for (const std::string& address : candidates) {
        if (std::find(tried.begin(), tried.end(), address) != tried.end()) continue;
        tried.push_back(address);
        std::optional<RelayClient> connection;
        const Attempt there = co_await attempt(pairing, address, connection);
        if (connection) {
            adopt(pairing.relay.deviceID, address);
            co_return std::move(connection);
        }
        problem += candidateProblem(pairing.relay.relayName, address, there);
    }
    co_return std::nullopt;
}

void RelayLocator::adopt(const UUID& deviceID, const std::string& address) {
    // A pairing that replaced this one meanwhile has an address of its own.
    if (deviceID != relay_.deviceID) return;
    // Another local client may have followed the relay there first.
    if (address == relay_.address) return;
    log_ << "kestrel-agent: relay " << quoted(relay_.relayName) << " moved from " << relay_.address
         << " to " << address << std::endl;
    relay_.address = address;
    try {
        store_(relay_.deviceID, address);
    } catch (const std::exception& error) {
        log_ << "kestrel-agent: the new address could not be stored: " << error.what() << std::endl;
    }
}

std::string RelayLocator::candidateProblem(const std::string& relayName, const std::string& address,
                                           const Attempt& attempt) const {
    const std::string peer = "; a relay named " + quoted(relayName) + " at " + address;
    switch (classifyPairedFailure(attempt.step, attempt.failure)) {
        case PairedFailure::unreachable: return {};  // an advertisement outliving its service
        case PairedFailure::dropped:
            return peer +
                   " closed the connection before this device authenticated (it may be busy)";
        case PairedFailure::turnedAway:
        case PairedFailure::unproven:
            return peer +
                   " did not accept this device's key (another program may be using the name)";
    }
    return {};
}

}  // namespace kestrel::agent
