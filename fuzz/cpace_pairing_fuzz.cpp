// The two shares of the CPace pairing exchange, as the relay and the client read them. The first
// byte picks the scenario (modulo 5); the rest is its input:
//   0  a relay share to parse: what parses writes back to the same bytes; anything else fails
//      with one of the parser's errors
//   1  a client share to parse: exactly 48 bytes parse, and write back the same
//   2  the relay answering a client share taken from the input: an answer (which parses and
//      echoes the share's session ID) exactly when the share is 48 bytes holding a usable group
//      element; otherwise badLength or keyAgreementFailed
//   3  a client (fixed session ID) receiving a relay share taken from the input: a key only for
//      a relay share of its session; otherwise one of the documented errors
//   4  a genuine exchange: [code piece] [device name piece] [relay name piece]; both ends agree
//      on the key whatever the texts
// where a piece is [n] [n bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "fuzz_support.hpp"
#include "protocol/cpace_pairing.hpp"
#include "protocol/secure_channel.hpp"

namespace {

using namespace kestrel;
namespace CP = CPacePairing;

// The error a call threw, or none. Errors that are not std::system_error escape.
template <typename Call>
std::error_code errorOf(Call call) {
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

const Bytes& fixedPreamble() {
    static const Bytes preamble = [] {
        ConnectionPreamble value(ConnectionMode::pairing, std::nullopt, "Laptop");
        CP::requestExchange(value);
        return value.serialized();
    }();
    return preamble;
}

const Bytes& fixedSession() {
    static const Bytes session(CP::sessionIDLength, 0x5e);
    return session;
}

void relayShare(ByteView input) {
    CP::RelayShare parsed;
    const std::error_code error = errorOf([&] { parsed = CP::RelayShare::deserialize(input); });
    if (error) {
        fuzz::require(error == CPacePairingError::badLength ||
                          error == CPacePairingError::unsupportedVersion ||
                          error == CPacePairingError::nameTooLong,
                      "a relay share failed with an unexpected error");
        return;
    }
    fuzz::require(input.size() <= CP::maxRelayShareLength, "an oversized relay share parsed");
    fuzz::require(parsed.serialized() == Bytes(input.begin(), input.end()),
                  "a relay share does not write back to its bytes");
}

void clientShare(ByteView input) {
    CP::ClientShare parsed;
    const std::error_code error = errorOf([&] { parsed = CP::ClientShare::deserialize(input); });
    fuzz::require(!error == (input.size() == CP::clientShareLength),
                  "a client share parsed other than exactly at 48 bytes");
    if (error) {
        fuzz::require(error == CPacePairingError::badLength, "a client share failed oddly");
        return;
    }
    fuzz::require(parsed.serialized() == Bytes(input.begin(), input.end()),
                  "a client share does not write back to its bytes");
}

void relayAnswers(ByteView input) {
    CP::RelayResponse response;
    const std::error_code error = errorOf(
        [&] { response = CP::respond("042917", "Laptop", "Studio", fixedPreamble(), input); });
    if (input.size() != CP::clientShareLength) {
        fuzz::require(error == CPacePairingError::badLength,
                      "a client share of the wrong size was not refused as such");
        return;
    }
    if (error) {
        fuzz::require(error == CryptoError::keyAgreementFailed,
                      "a 48-byte client share failed other than by key agreement");
        return;
    }
    const CP::RelayShare answer = CP::RelayShare::deserialize(response.relayShare);
    fuzz::require(std::equal(answer.sessionID.begin(), answer.sessionID.end(),
                             input.begin() + CPace::pointLength, input.end()),
                  "the relay did not echo the session ID");
    fuzz::require(answer.relayName == "Studio", "the relay sent another name");
    fuzz::require(response.psk.size() == SecureChannel::keyLength, "a key of the wrong size");
}

void clientReceives(ByteView input) {
    static const CP::Client client("042917", "Laptop", fixedSession());
    CP::Client::Result result;
    const std::error_code error = errorOf([&] { result = client.receive(fixedPreamble(), input); });
    if (!error) {
        const CP::RelayShare answer = CP::RelayShare::deserialize(input);
        fuzz::require(answer.sessionID == fixedSession(), "a key from another session's share");
        fuzz::require(result.relayName == answer.relayName, "the relay's name changed");
        fuzz::require(result.psk.size() == SecureChannel::keyLength, "a key of the wrong size");
        return;
    }
    if (error == CPacePairingError::plainServerHello) {
        fuzz::require(input.size() == SecureChannel::serverHelloLength,
                      "taken for a server hello without a server hello's size");
        return;
    }
    fuzz::require(
        error == CPacePairingError::badLength || error == CPacePairingError::unsupportedVersion ||
            error == CPacePairingError::nameTooLong ||
            error == CPacePairingError::sessionMismatch || error == CryptoError::keyAgreementFailed,
        "the client failed with an unexpected error");
}

void genuine(fuzz::InputReader& input) {
    const std::string code = toText(input.piece());
    const std::string deviceName = toText(input.piece());
    const std::string relayName = toText(input.piece());
    ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, deviceName);
    CP::requestExchange(preamble);
    Bytes preambleBytes;
    // A name that is not UTF-8 cannot be written as JSON; the exchange itself takes any bytes.
    if (errorOf([&] { preambleBytes = preamble.serialized(); })) preambleBytes = fixedPreamble();

    const CP::Client client(code, deviceName);
    const CP::RelayResponse relay =
        CP::respond(code, deviceName, relayName, preambleBytes, client.clientShare());
    const CP::Client::Result result = client.receive(preambleBytes, relay.relayShare);
    fuzz::require(result.psk == relay.psk, "the two ends of a genuine exchange disagree");
    fuzz::require(relayName.compare(0, result.relayName.size(), result.relayName) == 0,
                  "the client got another relay name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(ByteView(data, size));
    switch (input.byte() % 5) {
        case 0: relayShare(input.rest()); break;
        case 1: clientShare(input.rest()); break;
        case 2: relayAnswers(input.rest()); break;
        case 3: clientReceives(input.rest()); break;
        default: genuine(input); break;
    }
    return 0;
}
