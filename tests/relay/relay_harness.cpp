/*
 * Implements the harness's client-side helpers. Each coroutine opens a real TCP connection to the
 * relay's port through connect(), then drives the protocol library's client role over it: plain
 * pairing, CPace pairing, a bare pairing probe, or a paired handshake. The coroutines only make
 * progress while run() or runUntil() drives io. They need startRelay() first, since port()
 * dereferences the controller's port. pairNewDevice and lastPairingEnded read the controller's
 * state and the events vector that the harness's observer fills.
 */
#include "relay_harness.hpp"

#include <asio/use_awaitable.hpp>

#include "protocol/pairing.hpp"

namespace kestrel::testing {

asio::awaitable<asio::ip::tcp::socket> RelayHarness::connect(asio::ip::address_v4 source) {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    // Binding to source with port 0 fixes the source address and lets the OS pick the source port,
    // so the relay sees the connection coming from source; the bind has to come before the
    // connect.
    socket.bind({source, 0});
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port()},
                                  asio::use_awaitable);
    co_return socket;
}

asio::awaitable<PairingGrant> RelayHarness::pair(std::string code, std::string clientName,
                                                 std::string source) {
    const ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, std::move(clientName));
    // The inner co_await runs first: the TCP connection is made, then open performs the handshake
    // on that socket.
    RelayClient client = co_await RelayClient::open(
        co_await connect(asio::ip::make_address_v4(source)), preamble, Pairing::bootstrapPSK(code));
    co_return co_await client.receivePairingGrant();
}

asio::awaitable<PairingGrant> RelayHarness::pairCPace(std::string code, std::string clientName,
                                                      std::string source) {
    // openCPacePairing fills relayName as an out-parameter; it is dropped here, so callers only
    // get the grant.
    std::string relayName;
    RelayClient client =
        co_await RelayClient::openCPacePairing(co_await connect(asio::ip::make_address_v4(source)),
                                               std::move(clientName), std::move(code), relayName);
    co_return co_await client.receivePairingGrant();
}

PairingGrant RelayHarness::pairNewDevice(const std::string& name) {
    controller->startPairing();
    // Dereferencing pairingCode() relies on startPairing() having just opened a code.
    PairingGrant grant = run(pair(*controller->pairingCode(), name));
    // The grant reaches the client before the window shows as closed, so this waits for the code
    // to clear before the caller looks at the store or events.
    runUntil([&] { return !controller->pairingCode(); });
    return grant;
}

asio::awaitable<void> RelayHarness::probePairing(std::string source) {
    asio::ip::tcp::socket socket = co_await connect(asio::ip::make_address_v4(source));
    RelayConnectionIO connection(socket);
    co_await connection.send(
        ConnectionPreamble(ConnectionMode::pairing, std::nullopt, "Probe").serialized());
    // With nothing more to come, the relay closes the connection once it has read the preamble,
    // whether a code is open (no client hello follows) or not.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    // The close surfaces as a system_error, which is swallowed so the probe returns normally
    // either way; other exceptions still propagate.
    try {
        co_await connection.receive();
    } catch (const std::system_error&) {
    }
}

asio::awaitable<RelayClient> RelayHarness::openPaired(UUID deviceID, SymmetricKey psk,
                                                      asio::ip::address_v4 source) {
    const ConnectionPreamble preamble(ConnectionMode::paired, deviceID, "Test Device");
    co_return co_await RelayClient::open(co_await connect(source), preamble, std::move(psk));
}

std::optional<PairingEnded> RelayHarness::lastPairingEnded() const {
    // Walks backwards so the most recent one wins; with events [PairingEnded(paired),
    // PairingEnded(failed)] it returns the failed one.
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (const auto* ended = std::get_if<PairingEnded>(&*event)) return *ended;
    }
    return std::nullopt;
}

}  // namespace kestrel::testing
