#include "protocol/cpace_pairing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "protocol/pairing.hpp"
#include "protocol/secure_channel.hpp"
#include "test_support.hpp"

namespace kestrel {
namespace {

using testing::fromHex;
using testing::toHex;
namespace CP = CPacePairing;

std::error_code errorOf(const auto& call) {
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

Bytes pairingPreamble(const std::string& clientName) {
    ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, clientName);
    CP::requestExchange(preamble);
    return preamble.serialized();
}

// The usual handshake under the two keys, as far as it gets: no error when the keys match and
// a message sealed by the relay opens at the client.
std::error_code handshakeError(const SymmetricKey& clientPSK, const SymmetricKey& relayPSK) {
    SecureChannel client(SecureChannel::Role::client, clientPSK);
    SecureChannel relay(SecureChannel::Role::server, relayPSK);
    return errorOf([&] {
        const Bytes serverHello = relay.serverReceiveClientHello(client.clientHello());
        relay.serverReceiveClientConfirm(client.clientReceiveServerHello(serverHello));
        if (client.open(relay.seal(asBytes("grant"))) != toBytes("grant"))
            throw std::runtime_error("message changed");
    });
}

TEST(CPacePairing, BothEndsDeriveOneKeyThatCompletesTheHandshake) {
    const Bytes preamble = pairingPreamble("Büro-Laptop");
    const CP::Client client("042917", "Büro-Laptop");
    const Bytes share = client.clientShare();
    ASSERT_EQ(share.size(), SecureChannel::clientHelloLength);
    EXPECT_EQ(Bytes(share.begin() + 32, share.end()), client.sessionID());

    const CP::RelayResponse relay = CP::respond("042917", "Büro-Laptop", "Studio", preamble, share);
    const CP::Client::Result result = client.receive(preamble, relay.relayShare);
    EXPECT_EQ(result.relayName, "Studio");
    EXPECT_EQ(result.psk, relay.psk);
    EXPECT_EQ(result.psk.size(), SecureChannel::keyLength);
    EXPECT_EQ(handshakeError(result.psk, relay.psk), std::error_code());
}

// Whatever differs between the ends (any digit of the code, the device's name, the preamble or
// the relay's name on the way), the keys differ and the client refuses the server hello with
// the one error it gives for every wrong key: nothing says which digit, or that it was a digit.
TEST(CPacePairing, AnyMismatchFailsTheHandshakeAlikeWithoutTellingWhich) {
    struct Case {
        const char* what;
        const char* clientCode;
        const char* clientName;
        bool tamperPreamble;
        bool tamperRelayName;
    };
    const Case cases[] = {
        {"first digit", "142917", "Laptop", false, false},
        {"last digit", "042918", "Laptop", false, false},
        {"every digit", "987654", "Laptop", false, false},
        {"device name", "042917", "Laptop 2", false, false},
        {"preamble changed on the way", "042917", "Laptop", true, false},
        {"relay name changed on the way", "042917", "Laptop", false, true},
    };
    for (const Case& c : cases) {
        const Bytes sent = pairingPreamble(c.clientName);
        Bytes received = pairingPreamble("Laptop");
        if (c.tamperPreamble) {
            ConnectionPreamble changed(ConnectionMode::pairing, std::nullopt, "Laptop");
            CP::requestExchange(changed);
            changed.unknownFields.emplace("x", JSONValue(1));
            received = changed.serialized();
        }
        const CP::Client client(c.clientCode, c.clientName);
        const CP::RelayResponse relay =
            CP::respond("042917", "Laptop", "Studio", received, client.clientShare());
        Bytes relayShare = relay.relayShare;
        if (c.tamperRelayName) relayShare.back() ^= 0x01;  // "Studio" -> "Studin"

        const CP::Client::Result result = client.receive(sent, relayShare);
        EXPECT_FALSE(result.psk == relay.psk) << c.what;
        EXPECT_EQ(handshakeError(result.psk, relay.psk), SecureChannelError::confirmRejected)
            << c.what;
    }
}

TEST(CPacePairing, SharesAreFreshForTheSameCodeAndSession) {
    const Bytes session(CP::sessionIDLength, 0x5e);
    const CP::Client first("042917", "Laptop", session);
    const CP::Client second("042917", "Laptop", session);
    EXPECT_NE(first.clientShare(), second.clientShare());
    const Bytes preamble = pairingPreamble("Laptop");
    EXPECT_NE(CP::respond("042917", "Laptop", "Studio", preamble, first.clientShare()).relayShare,
              CP::respond("042917", "Laptop", "Studio", preamble, first.clientShare()).relayShare);
    // Two sessions without a given ID draw their own.
    EXPECT_NE(CP::Client("042917", "Laptop").sessionID(),
              CP::Client("042917", "Laptop").sessionID());
}

TEST(CPacePairing, SharesThatAreNotUsableGroupElementsAreRefused) {
    const Bytes preamble = pairingPreamble("Laptop");
    const CP::Client client("042917", "Laptop");
    const Bytes identity(32, 0);
    const Bytes notAnElement =
        fromHex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
    const Bytes nonCanonical(32, 0xff);
    for (const Bytes& point : {identity, notAnElement, nonCanonical}) {
        const Bytes share = CP::ClientShare{point, client.sessionID()}.serialized();
        EXPECT_EQ(errorOf([&] { CP::respond("042917", "Laptop", "Studio", preamble, share); }),
                  CryptoError::keyAgreementFailed)
            << toHex(point);
        const Bytes answer = CP::RelayShare{client.sessionID(), point, "Studio"}.serialized();
        EXPECT_EQ(errorOf([&] { client.receive(preamble, answer); }),
                  CryptoError::keyAgreementFailed)
            << toHex(point);
    }
}

// A relay that does not know the exchange reads the share as a client hello and answers with a
// server hello: the real server end of the secure channel shows what the client then gets.
TEST(CPacePairing, ClientRecognisesTheServerHelloOfARelayWithoutTheExchange) {
    const Bytes preamble = pairingPreamble("Laptop");
    const ConnectionPreamble read = ConnectionPreamble::deserialize(preamble);
    EXPECT_TRUE(CP::requestsExchange(read));
    EXPECT_EQ(read.clientName, "Laptop");

    const CP::Client client("042917", "Laptop");
    SecureChannel olderRelay(SecureChannel::Role::server, Pairing::bootstrapPSK("042917"));
    const Bytes serverHello = olderRelay.serverReceiveClientHello(client.clientShare());
    ASSERT_EQ(serverHello.size(), SecureChannel::serverHelloLength);
    EXPECT_EQ(errorOf([&] { client.receive(preamble, serverHello); }),
              CPacePairingError::plainServerHello);

    // A relay share of another session is that, when its size is not a server hello's.
    const Bytes otherSession(CP::sessionIDLength, 0x01);
    const Bytes share = CP::Client("042917", "Laptop").clientShare();
    const Bytes answer =
        CP::respond(
            "042917", "Laptop", "Studio", preamble,
            CP::ClientShare{Bytes(share.begin(), share.begin() + 32), otherSession}.serialized())
            .relayShare;
    EXPECT_EQ(errorOf([&] { client.receive(preamble, answer); }),
              CPacePairingError::sessionMismatch);
}

// Which replies to the client share are an older relay's server hello and which are a broken
// answer: only a reply of exactly a server hello's size that does not parse as a relay share can
// be the former. Everything else that is no relay share of this session is malformed, and says
// how long it was, for the line the user reads.
TEST(CPacePairing, OnlyAnUnparsableReplyOfAServerHellosSizeIsAnOlderRelay) {
    const Bytes preamble = pairingPreamble("Laptop");
    const CP::Client client("042917", "Laptop");
    SecureChannel olderRelay(SecureChannel::Role::server, Pairing::bootstrapPSK("042917"));
    const Bytes serverHello = olderRelay.serverReceiveClientHello(client.clientShare());
    const std::string name27(SecureChannel::serverHelloLength - CP::relayShareHeaderLength, 'n');
    const Bytes otherSession(CP::sessionIDLength, 0x01);
    const Bytes point = CP::Client("042917", "Laptop").clientShare();
    const Bytes otherShare =
        CP::ClientShare{Bytes(point.begin(), point.begin() + 32), otherSession}.serialized();
    // A relay share of this session that declares a name of nameLength bytes, cut or padded to
    // length bytes in all.
    const auto declaring = [&](std::size_t nameLength, std::size_t length) {
        Bytes bytes =
            CP::RelayShare{client.sessionID(), Bytes(32, 0xb2), std::string(nameLength, 'n')}
                .serialized();
        bytes.resize(length, 'n');
        return bytes;
    };
    const auto declaring27 = [&](std::size_t length) { return declaring(name27.size(), length); };
    const auto version = [](Bytes bytes, std::uint8_t value) {
        bytes[0] = value;
        return bytes;
    };

    const struct {
        const char* name;
        Bytes reply;
        std::error_code error;
        std::optional<std::size_t> malformedLength;
    } cases[] = {
        {"an older relay's server hello", serverHello, CPacePairingError::plainServerHello, {}},
        {"a share of this session, 78 bytes",
         CP::respond("042917", "Laptop", name27, preamble, client.clientShare()).relayShare,
         {},
         {}},
        {"a share of another session, 78 bytes",
         CP::respond("042917", "Laptop", name27, preamble, otherShare).relayShare,
         CPacePairingError::sessionMismatch, 78},
        {"a share of another session, 57 bytes",
         CP::respond("042917", "Laptop", "Studio", preamble, otherShare).relayShare,
         CPacePairingError::sessionMismatch, 57},
        {"78 bytes whose name length does not fit",
         declaring(30, 78),
         CPacePairingError::plainServerHello,
         {}},
        {"78 bytes of version 2",
         version(declaring27(78), 2),
         CPacePairingError::plainServerHello,
         {}},
        {"empty", Bytes{}, CPacePairingError::badLength, 0},
        {"one byte", Bytes{1}, CPacePairingError::badLength, 1},
        {"one byte short of the header", declaring27(50), CPacePairingError::badLength, 50},
        {"one byte short of a server hello", declaring27(77), CPacePairingError::badLength, 77},
        {"one byte over a server hello", declaring27(79), CPacePairingError::badLength, 79},
        {"a server hello and more", declaring27(2 * 78), CPacePairingError::badLength, 156},
        {"the longest relay share's size", declaring27(CP::maxRelayShareLength),
         CPacePairingError::badLength, CP::maxRelayShareLength},
        {"version 2, 60 bytes", version(declaring27(60), 2), CPacePairingError::unsupportedVersion,
         60},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::error_code error;
        std::optional<std::size_t> length;
        try {
            client.receive(preamble, row.reply);
        } catch (const CP::MalformedRelayAnswer& malformed) {
            error = malformed.code();
            length = malformed.length();
        } catch (const std::system_error& other) {
            error = other.code();
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(length, row.malformedLength);
    }
}

TEST(CPacePairing, OnlyTheNumberOneAsksForTheExchange) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"v":1,"mode":"pairing","clientName":"x","cpace":1})", true},
        {R"({"v":1,"mode":"pairing","clientName":"x","cpace":1.0})", true},
        {R"({"v":1,"mode":"pairing","clientName":"x"})", false},
        {R"({"v":1,"mode":"pairing","clientName":"x","cpace":2})", false},
        {R"({"v":1,"mode":"pairing","clientName":"x","cpace":"1"})", false},
        {R"({"v":1,"mode":"pairing","clientName":"x","cpace":true})", false},
        {R"({"v":1,"mode":"pairing","clientName":"x","cpace":null})", false},
    };
    for (const auto& [json, asks] : cases) {
        EXPECT_EQ(CP::requestsExchange(ConnectionPreamble::deserialize(asBytes(json))), asks)
            << json;
    }
}

TEST(CPacePairing, ParsersTakeExactlyTheirSizes) {
    for (const std::size_t length : {0, 47, 49, 78}) {
        EXPECT_EQ(errorOf([&] { CP::ClientShare::deserialize(Bytes(length, 3)); }),
                  CPacePairingError::badLength)
            << length;
    }

    const Bytes session(16, 0x5e), point(32, 0xb2);
    const Bytes valid = CP::RelayShare{session, point, "Relay"}.serialized();
    ASSERT_EQ(valid.size(), CP::relayShareHeaderLength + 5);
    const CP::RelayShare parsed = CP::RelayShare::deserialize(valid);
    EXPECT_EQ(parsed.sessionID, session);
    EXPECT_EQ(parsed.share, point);
    EXPECT_EQ(parsed.relayName, "Relay");

    const auto withName = [&](std::size_t declared, std::size_t actual) {
        Bytes bytes(valid.begin(), valid.begin() + CP::relayShareHeaderLength);
        bytes[CP::relayShareHeaderLength - 2] = static_cast<std::uint8_t>(declared >> 8);
        bytes[CP::relayShareHeaderLength - 1] = static_cast<std::uint8_t>(declared & 0xff);
        bytes.resize(bytes.size() + actual, 'n');
        return bytes;
    };
    Bytes version0 = valid, version2 = valid;
    version0[0] = 0;
    version2[0] = 2;
    const std::pair<Bytes, CPacePairingError> bad[] = {
        {Bytes(valid.begin(), valid.begin() + CP::relayShareHeaderLength - 1),
         CPacePairingError::badLength},
        {version0, CPacePairingError::unsupportedVersion},
        {version2, CPacePairingError::unsupportedVersion},
        {withName(5, 4), CPacePairingError::badLength},
        {withName(5, 6), CPacePairingError::badLength},
        {withName(CP::maxRelayNameLength + 1, CP::maxRelayNameLength + 1),
         CPacePairingError::nameTooLong},
        {withName(0xffff, 0), CPacePairingError::nameTooLong},
    };
    for (const auto& [bytes, error] : bad) {
        EXPECT_EQ(errorOf([&] { CP::RelayShare::deserialize(bytes); }), error) << toHex(bytes);
    }
    EXPECT_EQ(CP::RelayShare::deserialize(withName(0, 0)).relayName, "");
    EXPECT_EQ(CP::RelayShare::deserialize(withName(CP::maxRelayNameLength, CP::maxRelayNameLength))
                  .relayName.size(),
              CP::maxRelayNameLength);
    EXPECT_EQ(errorOf([&] {
                  CP::RelayShare{session, point, std::string(CP::maxRelayNameLength + 1, 'n')}
                      .serialized();
              }),
              CPacePairingError::nameTooLong);
}

// The relay's name is cut once, where the relay takes it, so that the CPace transcript and the
// grant carry the same name: at most maxRelayNameLength bytes, never inside a character. An
// uncut name is refused rather than cut differently in one place.
TEST(CPacePairing, ARelayNameIsCutOnceAtACharacterAndTheExchangeUsesItAsItIs) {
    const std::string name = std::string(CP::maxRelayNameLength - 1, 'r') + "é";  // 1025 bytes
    const std::string sent = CP::sentRelayName(name);
    EXPECT_EQ(sent, std::string(CP::maxRelayNameLength - 1, 'r'));
    EXPECT_EQ(CP::sentRelayName(sent), sent);
    EXPECT_EQ(CP::sentRelayName("Büro"), "Büro");

    const Bytes preamble = pairingPreamble("Laptop");
    const CP::Client client("042917", "Laptop");
    const CP::RelayResponse relay =
        CP::respond("042917", "Laptop", sent, preamble, client.clientShare());
    const CP::Client::Result result = client.receive(preamble, relay.relayShare);
    EXPECT_EQ(result.relayName, sent);
    EXPECT_EQ(result.psk, relay.psk);
    EXPECT_EQ(
        errorOf([&] { CP::respond("042917", "Laptop", name, preamble, client.clientShare()); }),
        CPacePairingError::nameTooLong);
}

// Known answers computed with Python's hashlib and hmac, independently of this code: the
// channel identifier's bytes, and the handshake key from a given ISK and transcript.
TEST(CPacePairing, ChannelIdentifierAndHandshakeKeyMatchKnownAnswers) {
    EXPECT_EQ(toHex(CP::channelIdentifier("Büro-Laptop")),
              "186b65737472656c2d72656c61792070616972696e67207631066465766963650c42c3bc726f2d4c61"
              "70746f70");
    Bytes isk;
    for (int i = 0; i < 64; ++i) isk.push_back(static_cast<std::uint8_t>(i));
    Bytes relayShare{0x01};
    relayShare.resize(17, 0x5e);
    relayShare.resize(49, 0xb2);
    append(relayShare, asBytes(std::string_view("\x00\x05Relay", 7)));
    EXPECT_EQ(toHex(CP::handshakePSK(
                        SymmetricKey(isk),
                        asBytes(R"({"clientName":"Laptop","cpace":1,"mode":"pairing","v":1})"),
                        Bytes(48, 0xa1), relayShare)
                        .bytes()),
              "b29a0e3c4145c4e3ecd40096346a96fa7e9eeace7a3de57d8a186a24b749b6ad");
}

}  // namespace
}  // namespace kestrel
