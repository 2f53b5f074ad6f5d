#include "relay/relay_client.hpp"

#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include "protocol/cpace_pairing.hpp"

namespace kestrel {
namespace {

// A client confirm sealed as a real one is (counter 0, the handshake's transcript as additional
// data, a plaintext of the same length) but under a random key: on the wire it is what a client
// with a wrong code sends, and it opens under no key, so it tells nothing to a relay that is not
// what it claims either. transcript: the client hello, as the channel kept it; serverHello: one
// whose confirm was rejected, so at least the 48 bytes that go into the transcript.
Bytes decoyClientConfirm(ByteView transcript, ByteView serverHello) {
    Bytes additionalData(transcript.begin(), transcript.end());
    append(additionalData, serverHello.first(SecureChannel::clientHelloLength));
    const Bytes plaintext(SecureChannel::clientConfirmLength - SecureChannel::tagLength, 0);
    return ChaChaPoly::seal(SymmetricKey::random(SecureChannel::keyLength),
                            SecureChannel::messageNonce(0), plaintext, additionalData);
}

}  // namespace

RelayClient::RelayClient(std::unique_ptr<asio::ip::tcp::socket> socket, SecureChannel channel)
    : socket_(std::move(socket)), io_(*socket_), channel_(std::move(channel)) {}

asio::awaitable<RelayClient> RelayClient::open(asio::ip::tcp::socket socket,
                                               const ConnectionPreamble& preamble,
                                               SymmetricKey psk) {
    auto owned = std::make_unique<asio::ip::tcp::socket>(std::move(socket));
    RelayConnectionIO io(*owned);
    SecureChannel channel(SecureChannel::Role::client, std::move(psk));
    co_await io.send(preamble.serialized());
    co_await io.send(channel.clientHello());
    const Bytes serverHello = co_await io.receive();
    co_await io.send(channel.clientReceiveServerHello(serverHello));
    co_return RelayClient(std::move(owned), std::move(channel));
}

asio::awaitable<RelayClient> RelayClient::openCPacePairing(asio::ip::tcp::socket socket,
                                                           std::string clientName, std::string code,
                                                           std::string& relayName) {
    auto owned = std::make_unique<asio::ip::tcp::socket>(std::move(socket));
    RelayConnectionIO io(*owned);
    ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, clientName);
    CPacePairing::requestExchange(preamble);
    const Bytes preambleBytes = preamble.serialized();
    const CPacePairing::Client exchange(code, clientName);
    co_await io.send(preambleBytes);
    co_await io.send(exchange.clientShare());
    // A relay share, or the server hello of a relay without the exchange (which the exchange
    // recognises), whichever is longer.
    const Bytes reply = co_await io.receive(
        std::max(CPacePairing::maxRelayShareLength, SecureChannel::serverHelloLength));
    CPacePairing::Client::Result result = exchange.receive(preambleBytes, reply);
    relayName = std::move(result.relayName);

    SecureChannel channel(SecureChannel::Role::client, std::move(result.psk));
    co_await io.send(channel.clientHello());
    const Bytes serverHello = co_await io.receive();
    std::optional<Bytes> confirm;
    std::exception_ptr rejected;
    try {
        confirm = channel.clientReceiveServerHello(serverHello);
    } catch (const std::system_error& error) {
        if (error.code() != SecureChannelError::confirmRejected) throw;
        rejected = std::current_exception();
    }
    if (rejected) {
        // Most likely a wrong code. The relay learns of it only from a confirm that fails its
        // check: then it logs a wrong code and ends the code, where a connection that just
        // closes would look like a handshake that did not finish.
        try {
            co_await io.send(decoyClientConfirm(channel.transcript(), serverHello));
        } catch (const std::system_error&) {
            // The relay has gone already: the code's fault is still what to report.
        }
        std::rethrow_exception(rejected);
    }
    co_await io.send(*confirm);
    co_return RelayClient(std::move(owned), std::move(channel));
}

asio::awaitable<void> RelayClient::sendEnvelope(const RelayEnvelope& envelope) {
    co_await io_.send(channel_.seal(envelope.serialized()));
}

asio::awaitable<RelayEnvelope> RelayClient::receiveEnvelope() {
    Bytes plaintext = channel_.open(co_await io_.receive());
    RelayEnvelope envelope = RelayEnvelope::deserialize(plaintext);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    co_return envelope;
}

asio::awaitable<PairingGrant> RelayClient::receivePairingGrant() {
    RelayEnvelope envelope = co_await receiveEnvelope();
    if (envelope.type != RelayMessageType::pairingGrant) {
        throw std::system_error(RelayIOError::malformed, "expected a pairing grant");
    }
    PairingGrant grant = PairingGrant::deserialize(envelope.payload);
    OPENSSL_cleanse(envelope.payload.data(), envelope.payload.size());
    co_await sendEnvelope(RelayEnvelope(RelayMessageType::pairingAck, {}, 1));
    co_return grant;
}

asio::awaitable<Bytes> RelayClient::agentRequest(ByteView message) {
    co_await sendEnvelope(
        RelayEnvelope(RelayMessageType::agentRequest, Bytes(message.begin(), message.end()), 1));
    RelayEnvelope reply = co_await receiveEnvelope();
    if (reply.type != RelayMessageType::agentResponse) {
        throw std::system_error(RelayIOError::malformed, "expected an agent response");
    }
    co_return std::move(reply.payload);
}

bool RelayClient::peerHasClosed() const {
    if (!socket_->is_open()) return true;
    std::uint8_t byte = 0;
    const ssize_t peeked = ::recv(socket_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void RelayClient::close() {
    std::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
}

}  // namespace kestrel
