#pragma once

// Pairing through CPace, for clients that can run it (kestrel-agent). A computer's eight-digit
// code (protocol/pairing.hpp) is the CPace password; the CPace key, hashed with the exchange's
// transcript, becomes the pre-shared key of the usual secure-channel handshake, which then runs
// unchanged and proves to each end that the other holds the same key. Everything after the
// handshake (grant, acknowledgement, later paired connections) is exactly as in the plain pairing.
//
// A pairing connection, one frame per message:
//   preamble       client -> relay  mode "pairing" and the member "cpace": 1 (requestExchange)
//   client share   client -> relay  48 bytes: Ya (32) | session ID (16)
//   relay share    relay -> client  version 1 (1) | session ID echoed (16) | Yb (32) |
//                                   name length (2, big-endian) | the relay's name (that many)
//   client hello, server hello, client confirm, as SecureChannel, under handshakePSK
//
// The client share has the size and layout of a client hello (public key, 16-byte nonce) on
// purpose: a relay that does not know the member ignores it, takes the share for a client hello
// and answers with a plain 78-byte server hello, which the client recognises
// (CPacePairingError::plainServerHello) and turns into "this relay is too old". That server
// hello gives nothing to search the code with: its keys come from X25519 with the share's bytes
// as a public key, whose private key nobody has. The share's version is the member's value.
//
// CPace inputs (initiator = the client, responder = the relay; roles never swap):
//   PRS = the code's digits, CI = channelIdentifier(device name), sid = the session ID,
//   ADa = empty, ADb = the relay's name.
// The relay's name goes in ADb, not CI: the client does not know it before it speaks when the
// user gave host:port, and CI has to be fixed before the first share. In ADb it is still bound
// into the key, and the client gets it back to check against what it expected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/bytes.hpp"
#include "protocol/connection_preamble.hpp"
#include "protocol/cpace.hpp"
#include "protocol/crypto.hpp"

namespace kestrel {

enum class CPacePairingError {
    badLength = 1,       // a share of the wrong size, or whose name runs past its end
    unsupportedVersion,  // a relay share of a version this side does not know
    nameTooLong,         // a relay name longer than CPacePairing::maxRelayNameLength
    sessionMismatch,     // a relay share that echoes another session ID
    plainServerHello,    // the relay answered with a server hello: it does not know CPace
};

const std::error_category& cpacePairingCategory() noexcept;
std::error_code make_error_code(CPacePairingError error) noexcept;

namespace CPacePairing {

// The preamble member that asks for the exchange, and the version a client asks for with it.
inline constexpr std::string_view preambleMember = "cpace";
inline constexpr std::int64_t version = 1;

inline constexpr std::size_t sessionIDLength = 16;
inline constexpr std::size_t clientShareLength = CPace::pointLength + sessionIDLength;
inline constexpr std::size_t maxRelayNameLength = 1024;
inline constexpr std::size_t relayShareHeaderLength = 1 + sessionIDLength + CPace::pointLength + 2;
inline constexpr std::size_t maxRelayShareLength = relayShareHeaderLength + maxRelayNameLength;

// A relay's answer to the client share that is neither a relay share of this session nor a
// plain server hello: what is wrong with it, and its length, for the line that tells the user.
class MalformedRelayAnswer : public std::system_error {
public:
    MalformedRelayAnswer(CPacePairingError error, std::size_t length)
        : std::system_error(make_error_code(error)), length_(length) {}

    std::size_t length() const noexcept { return length_; }

private:
    std::size_t length_;
};

// Adds "cpace": 1 to a preamble (unknown members are written back as they are).
void requestExchange(ConnectionPreamble& preamble);

// Whether a preamble asks for this version of the exchange: "cpace" is the number 1. Any other
// value is treated as no request, as a relay without the exchange would, so a client of a later
// version finds out the same way.
bool requestsExchange(const ConnectionPreamble& preamble);

// CI: lv_cat("kestrel-relay pairing v1", "device", the device's name). The label names the
// product, the use and its version, so that a share made for this exchange means nothing in any
// other; "device" says the name that follows is the initiator's (the device always initiates,
// the relay always responds); the name is the preamble's clientName, byte for byte.
Bytes channelIdentifier(std::string_view deviceName);

struct ClientShare {
    Bytes share;      // Ya, 32 bytes
    Bytes sessionID;  // 16 bytes

    Bytes serialized() const;
    // Exactly clientShareLength bytes, else badLength.
    static ClientShare deserialize(ByteView bytes);
};

struct RelayShare {
    Bytes sessionID;        // 16 bytes, the client's
    Bytes share;            // Yb, 32 bytes
    std::string relayName;  // the bytes as sent; UTF-8 by convention, not checked

    // nameTooLong for a name above maxRelayNameLength.
    Bytes serialized() const;
    // Checks, in order: at least the header (badLength), version 1 (unsupportedVersion), the
    // name length not above the limit (nameTooLong), the whole message exactly as long as the
    // header and name (badLength). Nothing is allocated before the sizes are known to fit.
    static RelayShare deserialize(ByteView bytes);
};

// The pre-shared key of the secure-channel handshake that follows the exchange:
// HKDF-SHA256(IKM = ISK, salt = "kestrel-relay cpace psk v1",
//             info = SHA-256(lv_cat(preamble, client share, relay share)), 32 bytes),
// with each message the bytes of its frame. The transcript adds to the ISK (which already binds
// the shares, the session ID and the names) the preamble as sent, so that a preamble changed on
// the way (its mode, its members) makes the handshake fail.
SymmetricKey handshakePSK(const SymmetricKey& isk, ByteView preamble, ByteView clientShare,
                          ByteView relayShare);

// The relay's name as the relay sends it, in the relay share and in the grant alike: cut at
// maxRelayNameLength bytes, never inside a UTF-8 character. One limit for both, so that the name
// CPace binds is the name the device is told.
std::string sentRelayName(std::string_view name);

// The relay's end, in one step: from the open code, the preamble's clientName, the relay's name
// (at most maxRelayNameLength bytes: see sentRelayName; nameTooLong otherwise), the preamble's
// bytes and the client share, the relay share to send and the handshake's key. Throws badLength
// for a client share of the wrong size and CryptoError::keyAgreementFailed for a share that is
// not a group element or gives the identity.
struct RelayResponse {
    Bytes relayShare;
    SymmetricKey psk;
};
RelayResponse respond(std::string_view code, std::string_view deviceName,
                      std::string_view relayName, ByteView preamble, ByteView clientShare);

// kestrel-agent's end. Construction draws the scalar and (unless given) the session ID and
// computes the share; receive derives the handshake's key from the relay's answer.
class Client {
public:
    // code: the digits the user typed; deviceName: the clientName of the preamble that will be
    // sent. sessionID, when given, must be 16 bytes (CPacePairingError::badLength otherwise).
    Client(std::string_view code, std::string_view deviceName,
           std::optional<Bytes> sessionID = std::nullopt);

    // The frame to send after the preamble.
    Bytes clientShare() const;
    const Bytes& sessionID() const noexcept { return sessionID_; }

    struct Result {
        SymmetricKey psk;
        std::string relayName;  // as the relay sent it; clean it before showing it
    };
    // preamble: the bytes of the preamble exactly as sent. Throws plainServerHello for a reply
    // of exactly a server hello's size that does not parse as a relay share (a relay without
    // the exchange); for any other reply that is no relay share of this session,
    // MalformedRelayAnswer with the relay share's parse error or sessionMismatch; and
    // CryptoError::keyAgreementFailed for a share that is not a group element or gives the
    // identity. A wrong code is not detected here: it gives another key, and the handshake
    // under it fails.
    Result receive(ByteView preamble, ByteView relayShare) const;

private:
    Bytes sessionID_;
    CPace::Secret scalar_;
    Bytes share_;
};

}  // namespace CPacePairing
}  // namespace kestrel

template <>
struct std::is_error_code_enum<kestrel::CPacePairingError> : std::true_type {};
