#pragma once

// CPace (draft-irtf-cfrg-cpace), a balanced password-authenticated key exchange, with the
// ristretto255 group and SHA-512 (the CPACE-RISTR255-SHA512 suite), in the initiator-responder
// setting. Both parties derive a generator from the shared low-entropy secret (PRS), the
// channel identifier (CI) and the session ID (sid), exchange one public share each
// (Y = y * g), and hash the shared point K with the transcript into the intermediate session
// key (ISK). A recorded exchange gives nothing to test guesses of the PRS against: each share is
// a uniformly random group element whatever the PRS, and K needs a secret scalar.
//
// Plain functions over bytes, no I/O. The names follow the draft's. Scalars, generators and K
// are Secret values, wiped when dropped; a generator is secret too, since whoever holds it can
// test PRS guesses offline by recomputing it.
//
// ristretto255 and SHA-512 come from libsodium; every call makes sure it is initialised.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/crypto.hpp"

namespace kestrel::CPace {

// G_Ristretto255.DSI: the domain-separation identifier of the group.
inline constexpr std::string_view dsi = "CPaceRistretto255";
// The encoding of a group element, and of a scalar (little-endian).
inline constexpr std::size_t pointLength = 32;
inline constexpr std::size_t scalarLength = 32;
// SHA-512: its input block size (s_in_bytes) and output size (b_in_bytes).
inline constexpr std::size_t hashBlockLength = 128;
inline constexpr std::size_t iskLength = 64;

// 32 secret bytes (a scalar, a generator, the shared point K), wiped with sodium_memzero when
// dropped or moved from.
class Secret {
public:
    Secret() noexcept;
    // Exactly 32 bytes; otherwise CryptoError::invalidKey.
    explicit Secret(ByteView bytes);
    Secret(const Secret& other) noexcept;
    Secret(Secret&& other) noexcept;
    Secret& operator=(const Secret& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    ByteView bytes() const noexcept { return bytes_; }
    std::uint8_t* data() noexcept { return bytes_.data(); }

private:
    void wipe() noexcept;
    std::array<std::uint8_t, 32> bytes_;
};

// prepend_len: the length as LEB128 (7 bits a byte, least significant first, bit 7 set while
// more follow), then the bytes.
Bytes prependLength(ByteView data);

// lv_cat: prepend_len of each part, concatenated.
Bytes lvCat(std::initializer_list<ByteView> parts);

// generator_string: lv_cat(DSI, PRS, zero_bytes(len_zpad), CI, sid), where the zero padding
// makes DSI and PRS fill the hash's first input block when the PRS is short.
Bytes generatorString(ByteView groupDSI, ByteView prs, ByteView ci, ByteView sid,
                      std::size_t hashBlock);

// calculate_generator: ristretto255 element derivation (from_hash) of the 64-byte SHA-512 of the
// generator string; the encoded generator.
Secret calculateGenerator(ByteView prs, ByteView ci, ByteView sid);

// sample_scalar: uniform between 1 and the group order - 1.
Secret sampleScalar();

// scalar_mult: the encoding of y * g, for a generator made by calculateGenerator. Throws
// CryptoError::keyAgreementFailed if g does not decode or the product is the identity (neither
// happens for a generator and a sampled scalar).
Bytes scalarMult(const Secret& y, const Secret& generator);

// scalar_mult_vfy for a received share: the encoding of y * decode(X). Where the draft returns
// the identity G.I and tells the caller to abort (X not a canonical encoding, or the product
// is the identity), this throws CryptoError::keyAgreementFailed; a share of the wrong length is
// CryptoError::invalidKey.
Secret scalarMultVfy(const Secret& y, ByteView share);

// transcript_ir: lv_cat(Ya, ADa) || lv_cat(Yb, ADb), the transcript when the initiator A always
// speaks first.
Bytes transcriptIR(ByteView ya, ByteView ada, ByteView yb, ByteView adb);

// ISK = SHA-512(lv_cat(DSI || "_ISK", sid, K) || transcript_ir(Ya, ADa, Yb, ADb)), 64 bytes.
SymmetricKey intermediateSessionKey(ByteView sid, const Secret& k, ByteView ya, ByteView ada,
                                    ByteView yb, ByteView adb);

}  // namespace kestrel::CPace
