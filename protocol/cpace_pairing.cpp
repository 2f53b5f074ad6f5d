/*
 * Implements both ends of the CPace pairing exchange and its error category. The relay answers a
 * client share in one call, respond: it parses the share, derives the generator from code, device
 * name and session ID, then computes K, its own share, the ISK and its serialised answer. On the
 * client, the constructor fixes the scalar, session ID and share, clientShare gives the frame, and
 * receive parses the answer and derives the same ISK. Both ends then hash the ISK with the three
 * frames into the handshake PSK, so each must pass the exact bytes sent or received.
 */
#include "protocol/cpace_pairing.hpp"

#include <algorithm>

#include "protocol/error_category.hpp"
#include "protocol/secure_channel.hpp"

namespace kestrel {
namespace {

// A value outside the enumeration falls through to the generic text.
const char* describe(CPacePairingError error) noexcept {
    switch (error) {
        case CPacePairingError::badLength: return "pairing share of the wrong length";
        case CPacePairingError::unsupportedVersion: return "pairing share of an unknown version";
        case CPacePairingError::nameTooLong: return "relay name too long";
        case CPacePairingError::sessionMismatch: return "pairing share of another session";
        case CPacePairingError::plainServerHello:
            return "the relay answered with a plain handshake (it does not know CPace pairing)";
    }
    return "unknown pairing exchange error";
}

[[noreturn]] void fail(CPacePairingError error) { throw std::system_error(make_error_code(error)); }

// These feed CI and the PSK, so a change on one side alone gives the two ends different keys and
// the handshake fails.
constexpr std::uint8_t relayShareVersion = 1;
constexpr std::string_view channelLabel = "kestrel-relay pairing v1";
constexpr std::string_view initiatorRole = "device";
constexpr std::string_view pskSalt = "kestrel-relay cpace psk v1";

}  // namespace

// One static object, so receive can recognise this exchange's errors by comparing categories.
const std::error_category& cpacePairingCategory() noexcept {
    static const detail::EnumErrorCategory<CPacePairingError> category("kestrel.cpace-pairing",
                                                                       describe);
    return category;
}

std::error_code make_error_code(CPacePairingError error) noexcept {
    return {static_cast<int>(error), cpacePairingCategory()};
}

namespace CPacePairing {

// insert_or_assign replaces a member already present, so repeated calls still leave a single
// "cpace": 1.
void requestExchange(ConnectionPreamble& preamble) {
    preamble.unknownFields.insert_or_assign(std::string(preambleMember), JSONValue(version));
}

bool requestsExchange(const ConnectionPreamble& preamble) {
    const auto member = preamble.unknownFields.find(std::string(preambleMember));
    // Only the JSON number 1 counts; a missing member, the string "1" or 2 all read as no request.
    return member != preamble.unknownFields.end() && member->second == JSONValue(version);
}

Bytes channelIdentifier(std::string_view deviceName) {
    return CPace::lvCat({asBytes(channelLabel), asBytes(initiatorRole), asBytes(deviceName)});
}

// --- Wire forms -----------------------------------------------------------------------------

Bytes ClientShare::serialized() const {
    // Layout is Ya (32) then session ID (16), 48 bytes; deserialize splits at the same offset.
    if (share.size() != CPace::pointLength || sessionID.size() != sessionIDLength)
        fail(CPacePairingError::badLength);
    Bytes bytes = share;
    append(bytes, sessionID);
    return bytes;
}

ClientShare ClientShare::deserialize(ByteView bytes) {
    if (bytes.size() != clientShareLength) fail(CPacePairingError::badLength);
    const ByteView point = bytes.first(CPace::pointLength);
    const ByteView session = bytes.subspan(CPace::pointLength);
    return {Bytes(point.begin(), point.end()), Bytes(session.begin(), session.end())};
}

Bytes RelayShare::serialized() const {
    if (share.size() != CPace::pointLength || sessionID.size() != sessionIDLength)
        fail(CPacePairingError::badLength);
    // The limit of 1024 fits the two big-endian length bytes; a 300-byte name is written 0x01
    // 0x2C.
    if (relayName.size() > maxRelayNameLength) fail(CPacePairingError::nameTooLong);
    Bytes bytes;
    bytes.reserve(relayShareHeaderLength + relayName.size());
    bytes.push_back(relayShareVersion);
    append(bytes, sessionID);
    append(bytes, share);
    bytes.push_back(static_cast<std::uint8_t>(relayName.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(relayName.size() & 0xFF));
    append(bytes, asBytes(relayName));
    return bytes;
}

RelayShare RelayShare::deserialize(ByteView bytes) {
    if (bytes.size() < relayShareHeaderLength) fail(CPacePairingError::badLength);
    if (bytes[0] != relayShareVersion) fail(CPacePairingError::unsupportedVersion);
    const std::size_t nameOffset = relayShareHeaderLength;
    // The header is 1 + 16 + 32 + 2 = 51 bytes, so the length sits at offsets 49 and 50. A 56-byte
    // message with length 0x0005 is accepted; 57 bytes with that length is badLength.
    const std::size_t nameLength =
        static_cast<std::size_t>(bytes[nameOffset - 2]) << 8 | bytes[nameOffset - 1];
    if (nameLength > maxRelayNameLength) fail(CPacePairingError::nameTooLong);
    if (bytes.size() != nameOffset + nameLength) fail(CPacePairingError::badLength);
    const ByteView session = bytes.subspan(1, sessionIDLength);
    const ByteView point = bytes.subspan(1 + sessionIDLength, CPace::pointLength);
    return {Bytes(session.begin(), session.end()), Bytes(point.begin(), point.end()),
            toText(bytes.subspan(nameOffset))};
}

std::string sentRelayName(std::string_view name) {
    if (name.size() <= maxRelayNameLength) return std::string(name);
    // name[end] is in range because the name exceeds the limit. If a two-byte character starts at
    // 1023, name[1024] is a continuation byte, end steps back to 1023, and the whole character is
    // dropped.
    std::size_t end = maxRelayNameLength;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

// --- Keys -----------------------------------------------------------------------------------

SymmetricKey handshakePSK(const SymmetricKey& isk, ByteView preamble, ByteView clientShare,
                          ByteView relayShare) {
    const Bytes transcriptHash = sha256(CPace::lvCat({preamble, clientShare, relayShare}));
    return hkdfSHA256(isk.bytes(), asBytes(pskSalt), transcriptHash, SecureChannel::keyLength);
}

RelayResponse respond(std::string_view code, std::string_view deviceName,
                      std::string_view relayName, ByteView preamble, ByteView clientShare) {
    // Client share as Ya with empty ADa, then this share with the name as ADb: the same order
    // Client::receive uses, so both ends hash identical input.
    const ClientShare received = ClientShare::deserialize(clientShare);
    const CPace::Secret generator =
        CPace::calculateGenerator(asBytes(code), channelIdentifier(deviceName), received.sessionID);
    const CPace::Secret scalar = CPace::sampleScalar();
    // K first: a share that is not a group element is refused before any work on the answer.
    const CPace::Secret k = CPace::scalarMultVfy(scalar, received.share);

    RelayShare answer{received.sessionID, CPace::scalarMult(scalar, generator),
                      std::string(relayName)};
    const SymmetricKey isk = CPace::intermediateSessionKey(
        received.sessionID, k, received.share, {}, answer.share, asBytes(answer.relayName));
    // The name limit is enforced here, after the CPace work, as nameTooLong; these bytes are also
    // what the PSK transcript hashes.
    Bytes relayShare = answer.serialized();
    SymmetricKey psk = handshakePSK(isk, preamble, clientShare, relayShare);
    return {std::move(relayShare), std::move(psk)};
}

// --- Client ---------------------------------------------------------------------------------

Client::Client(std::string_view code, std::string_view deviceName, std::optional<Bytes> sessionID)
    : sessionID_(sessionID ? std::move(*sessionID) : Bytes(sessionIDLength)),
      scalar_(CPace::sampleScalar()) {
    // scalar_ is already drawn, by member order. A missing session ID starts as 16 zero bytes and
    // is randomised next.
    if (sessionID_.size() != sessionIDLength) fail(CPacePairingError::badLength);
    if (!sessionID) fillRandom(sessionID_);
    const CPace::Secret generator =
        CPace::calculateGenerator(asBytes(code), channelIdentifier(deviceName), sessionID_);
    share_ = CPace::scalarMult(scalar_, generator);
}

// Serialised again from the stored fields, so receive hashes the same 48 bytes that were sent.
Bytes Client::clientShare() const { return ClientShare{share_, sessionID_}.serialized(); }

Client::Result Client::receive(ByteView preamble, ByteView relayShare) const {
    std::optional<RelayShare> answer;
    try {
        answer = RelayShare::deserialize(relayShare);
    } catch (const std::system_error& error) {
        // Errors of other categories propagate unchanged.
        if (error.code().category() != cpacePairingCategory()) throw;
        // A relay that took the share for a client hello answers with a server hello: tell the
        // caller which it was, so that the user hears "update the relay" rather than "bad
        // message". Only that size can be one; an answer of any other size is malformed
        // whatever it is, and is not blamed on the relay's age.
        if (relayShare.size() == SecureChannel::serverHelloLength)
            fail(CPacePairingError::plainServerHello);
        throw MalformedRelayAnswer(static_cast<CPacePairingError>(error.code().value()),
                                   relayShare.size());
    }
    // A share of another session is no server hello either, whatever its size: a server hello
    // parses as a share only by chance (one in 2^24: version 1 and a name length of 27).
    if (answer->sessionID != sessionID_)
        throw MalformedRelayAnswer(CPacePairingError::sessionMismatch, relayShare.size());
    // Throws keyAgreementFailed before any key is derived if the relay's share is invalid.
    const CPace::Secret k = CPace::scalarMultVfy(scalar_, answer->share);
    const SymmetricKey isk = CPace::intermediateSessionKey(sessionID_, k, share_, {}, answer->share,
                                                           asBytes(answer->relayName));
    // relayName is moved out only after the ISK has hashed it.
    return {handshakePSK(isk, preamble, clientShare(), relayShare), std::move(answer->relayName)};
}

}  // namespace CPacePairing
}  // namespace kestrel
