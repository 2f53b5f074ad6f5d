/*
 * Opens TCP connections to relays and runs both kinds of handshake over them: pairing, with a
 * code, ends in a PairingGrant, and a paired session uses the stored key of a device ID. The
 * callers pass a RelayStep by reference that is set as each stage begins. When the coroutine
 * throws, that step tells where it stopped, and classifyPairedFailure and describeRelayFailure
 * turn the step and the exception into a category or a line for the log. withDeadline bounds any
 * such operation with a timer.
 */
#include "app/agent/relay_connection.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>

#include "app/common/arguments.hpp"
#include "protocol/pairing.hpp"
#include "protocol/secure_channel.hpp"
#include "relay/display_name.hpp"

namespace kestrel::agent {
namespace {

// Awaitable operators wait for the timer when the other branch fails instead of finishing, so
// the operation's failure is handed over as a value.
asio::awaitable<std::exception_ptr> failureOf(asio::awaitable<void> operation) {
    // The failure is null when the operation completes, so the race in withDeadline always has a
    // value to hand back.
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

// Tries every resolved endpoint in turn. no_delay turns off Nagle's algorithm, so short agent
// messages are sent at once instead of waiting to be batched.
asio::awaitable<asio::ip::tcp::socket> connectTo(RelayAddress address) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(
        address.host, std::to_string(address.port), asio::use_awaitable);
    asio::ip::tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    co_return socket;
}

// A failure that is not a std::system_error gives an empty code, so every comparison with a
// specific code is false for it.
std::error_code codeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
        return {};
    }
}

std::string messageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code().message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// The three ways the peer's closing of the connection can show up.
bool isClosed(const std::error_code& code) {
    return code == RelayIOError::closed || code == asio::error::connection_reset ||
           code == asio::error::broken_pipe;
}

// step moves forward before each stage, and connection is set only once the handshake has
// succeeded, so a throw leaves it empty and step names the stage that failed.
asio::awaitable<void> openPairedOnce(const PairedRelay& relay, SymmetricKey key,
                                     const std::string& clientName,
                                     std::optional<RelayClient>& connection, RelayStep& step) {
    step = RelayStep::connecting;
    asio::ip::tcp::socket socket = co_await connectTo(parseRelayAddress(relay.address));
    step = RelayStep::handshake;
    const ConnectionPreamble preamble(ConnectionMode::paired, relay.deviceID, clientName);
    connection.emplace(co_await RelayClient::open(std::move(socket), preamble, std::move(key)));
    step = RelayStep::request;
}

asio::awaitable<RelayClient> openPairing(asio::ip::tcp::socket socket, std::string code,
                                         std::string clientName, PairingExchange exchange) {
    // The old exchange sends no device ID and uses a key derived directly from the code.
    if (exchange == PairingExchange::legacy) {
        const ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, clientName);
        co_return co_await RelayClient::open(std::move(socket), preamble,
                                             Pairing::bootstrapPSK(code));
    }
    // The relay's name that CPace binds is not shown: the grant, sealed under the key it gave,
    // names the relay.
    std::string exchangeRelayName;
    // The name CPace reports is filled in and then dropped; the relay's name is taken from the
    // grant instead.
    co_return co_await RelayClient::openCPacePairing(std::move(socket), std::move(clientName),
                                                     std::move(code), exchangeRelayName);
}

}  // namespace

// Splits at the last colon so that a bracketed IPv6 host keeps its own colons. "[fe80::1]:4000"
// gives host "fe80::1" and port 4000; "fe80::1:4000" is refused because the host still holds a
// colon; ":4000" and "[]:4000" are refused for an empty host.
RelayAddress parseRelayAddress(const std::string& text) {
    const auto bad = [&] {
        return cli::UsageError(
            "--relay must be HOST:PORT (e.g. 192.168.1.20:4000 or [fe80::1]:4000), not \u201C" +
            text + "\u201D");
    };
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw bad();
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) throw bad();
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw bad();  // an IPv6 address needs brackets
    }
    unsigned port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, port);
    // Refuses an empty or non-numeric port, trailing characters as in "4000x", zero, and anything
    // above 65535.
    if (error != std::errc() || end != last || port == 0 || port > 65535) throw bad();
    return {host, static_cast<std::uint16_t>(port)};
}

// operator|| finishes when either branch does and cancels the other. Index 1 means the timer won
// and the operation's outcome is replaced by timed_out; index 0 carries the operation's own
// failure, null on success.
asio::awaitable<void> withDeadline(asio::awaitable<void> operation,
                                   std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    const auto first =
        co_await (failureOf(std::move(operation)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) throw std::system_error(asio::error::timed_out);
    if (const std::exception_ptr failure = std::get<0>(first)) std::rethrow_exception(failure);
}

// grant is set only at the very end, after the relay has closed the connection, so a caller that
// sees an empty grant knows the pairing did not complete.
asio::awaitable<void> pairWith(RelayAddress address, std::string code, std::string clientName,
                               PairingExchange exchange, std::optional<PairingGrant>& grant,
                               RelayStep& step) {
    step = RelayStep::connecting;
    asio::ip::tcp::socket socket = co_await connectTo(address);
    step = RelayStep::handshake;
    RelayClient client =
        co_await openPairing(std::move(socket), std::move(code), std::move(clientName), exchange);
    step = RelayStep::request;
    PairingGrant received = co_await client.receivePairingGrant();
    // The relay stores the device when the acknowledgement arrives, then closes the connection:
    // its close is the sign that pairing is complete on its side too.
    try {
        co_await client.receiveEnvelope();
    } catch (const std::system_error& error) {
        // Only a close, reset or broken pipe counts as the relay's acknowledgement; any other
        // error still fails the pairing.
        if (!isClosed(error.code())) throw;
    }
    client.close();
    // The relay's name comes from the network and is passed through cleanDisplayName before it is
    // kept.
    grant.emplace(received.deviceID, std::move(received.pskData),
                  cleanDisplayName(received.relayName));
}

asio::awaitable<void> openPaired(PairedRelay relay, SymmetricKey key, std::string clientName,
                                 std::optional<RelayClient>& connection, RelayStep& step) {
    // Retries only while the handshake was dropped, as a busy relay does, up to busyRetries times
    // with busyRetryPause between attempts, so that is busyRetries + 1 attempts in all. Failures
    // while connecting or during the request, and exceptions that are not std::system_error,
    // propagate at once.
    for (int attempt = 0;; ++attempt) {
        try {
            co_await openPairedOnce(relay, key, clientName, connection, step);
            co_return;
        } catch (const std::system_error& error) {
            const bool busy =
                step == RelayStep::handshake && relayDroppedBeforeAuthentication(error.code());
            if (!busy || attempt == busyRetries) throw;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, busyRetryPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// The first I/O after a reset reports connection_reset; a later write sees broken_pipe, so both
// mean the same drop.
bool relayDroppedBeforeAuthentication(const std::error_code& code) {
    // A write after the reset has been reported once fails with a broken pipe instead.
    return code == asio::error::connection_reset || code == asio::error::broken_pipe;
}

// Any failure while connecting counts as unreachable, whatever its cause. A clean close after that
// counts as turned away, and a reset as dropped. Everything else, such as a key-confirmation
// failure or a timeout, counts as unproven.
PairedFailure classifyPairedFailure(RelayStep step, const std::exception_ptr& failure) {
    if (step == RelayStep::connecting) return PairedFailure::unreachable;
    const std::error_code code = codeOf(failure);
    if (code == RelayIOError::closed) return PairedFailure::turnedAway;
    if (relayDroppedBeforeAuthentication(code)) return PairedFailure::dropped;
    return PairedFailure::unproven;
}

// The text is appended directly after the relay's name and address in the log line, which is why
// the connecting case starts with a space and the others with a colon.
std::string describeRelayFailure(RelayStep step, const std::exception_ptr& failure) {
    const std::error_code code = codeOf(failure);
    const bool timedOut = code == asio::error::timed_out;
    switch (step) {
        case RelayStep::connecting:
            // A timed-out connect quotes handshakeLimit in seconds; any other connect error gives
            // the system's own message.
            return " is unreachable: " +
                   (timedOut ? "no answer within " + std::to_string(handshakeLimit.count()) + " s"
                             : messageOf(failure));
        case RelayStep::handshake:
            if (relayDroppedBeforeAuthentication(code))
                return ": the relay closed the connection before this device authenticated (it "
                       "may be busy)";
            if (code == RelayIOError::closed)
                return ": the relay no longer knows this device (revoked?); pair again";
            if (code == SecureChannelError::confirmRejected)
                return ": the relay did not prove it holds this device's key (another relay at "
                       "this address?)";
            if (timedOut) return ": the handshake did not finish in time";
            return ": handshake failed: " + messageOf(failure);
        case RelayStep::request:
            if (isClosed(code)) return ": the relay closed the connection";
            if (timedOut) return ": no answer within " + std::to_string(replyLimit.count()) + " s";
            return ": " + messageOf(failure);
    }
    // Reached only when step holds a value that is not one of the three listed.
    return ": " + messageOf(failure);
}

}  // namespace kestrel::agent
