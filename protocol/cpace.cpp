/*
 * Implements the CPace steps over libsodium: the LEB128 length prefixing that every hashed input
 * uses, the generator string hashed with SHA-512 and mapped to a ristretto255 element, scalar
 * sampling and multiplication, and the ISK hash. Each group and hash operation calls requireSodium
 * first, so callers need no setup step. Secret-holding temporaries are wiped on scope exit by
 * WipeOnExit, and Secret wipes its own 32 bytes when destroyed or moved from. Failures are thrown
 * as std::system_error carrying a CryptoError code.
 */
#include "protocol/cpace.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace kestrel::CPace {
namespace {

// These tie the header's constants to libsodium's sizes at compile time; the last one lets
// calculateGenerator pass a SHA-512 digest straight to from_hash.
static_assert(pointLength == crypto_core_ristretto255_BYTES);
static_assert(scalarLength == crypto_core_ristretto255_SCALARBYTES);
static_assert(iskLength == crypto_hash_sha512_BYTES);
static_assert(crypto_core_ristretto255_HASHBYTES == crypto_hash_sha512_BYTES);

[[noreturn]] void fail(CryptoError error, const char* what) {
    throw std::system_error(make_error_code(error), what);
}

// sodium_init is safe to call repeatedly and from several threads; it only has to have
// succeeded once before the first use.
void requireSodium() {
    // A function-local static runs sodium_init once, even under concurrent first calls; a failed
    // result is kept, so every later call throws instead of retrying.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fail(CryptoError::operationFailed, "libsodium could not be initialised");
}

// Wipes a buffer that held secret bytes (the PRS, a hash of it, K) when the scope ends.
struct WipeOnExit {
    // Holds only a reference, so it must be declared after the buffer it wipes; it wipes whatever
    // the vector holds when the scope ends.
    Bytes& bytes;
    ~WipeOnExit() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Always writes at least one byte, so 0 gives 00. For 300 the low 7 bits are 0x2C and 2 remains,
// so 0xAC is written, then 0x02.
void appendLength(Bytes& to, std::size_t length) {
    do {
        const auto low = static_cast<std::uint8_t>(length & 0x7f);
        length >>= 7;
        to.push_back(length != 0 ? static_cast<std::uint8_t>(low | 0x80) : low);
    } while (length != 0);
}

void appendPrefixed(Bytes& to, ByteView data) {
    appendLength(to, data.size());
    append(to, data);
}

}  // namespace

// --- Secret ---------------------------------------------------------------------------------

Secret::Secret() noexcept : bytes_{} {}

Secret::Secret(ByteView bytes) : bytes_{} {
    if (bytes.size() != bytes_.size()) fail(CryptoError::invalidKey, "CPace secret of 32 bytes");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Secret::Secret(const Secret& other) noexcept : bytes_(other.bytes_) {}

Secret::Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Secret& Secret::operator=(const Secret& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
}

// The self-check keeps a self-move from wiping the only copy.
Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

// --- Encodings ------------------------------------------------------------------------------

Bytes prependLength(ByteView data) {
    Bytes out;
    appendPrefixed(out, data);
    return out;
}

Bytes lvCat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const ByteView part : parts) appendPrefixed(out, part);
    return out;
}

// For the 17-byte DSI and an 8-digit PRS, each length takes one byte, so used = 2 + 8 + 17 + 1 =
// 28, where the 1 is the padding's own length byte. That leaves 100 zero bytes, and the first
// three prefixed fields fill exactly 128 bytes. A PRS long enough to reach hashBlock gets no
// padding.
Bytes generatorString(ByteView groupDSI, ByteView prs, ByteView ci, ByteView sid,
                      std::size_t hashBlock) {
    Bytes lengths;
    appendLength(lengths, prs.size());
    appendLength(lengths, groupDSI.size());
    const std::size_t used = lengths.size() + prs.size() + groupDSI.size() + 1;
    const Bytes zeroPadding(hashBlock > used ? hashBlock - used : 0, 0);
    return lvCat({groupDSI, prs, zeroPadding, ci, sid});
}

Bytes transcriptIR(ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
    return lvCat({ya, ada, yb, adb});
}

// --- Group operations -----------------------------------------------------------------------

Secret calculateGenerator(ByteView prs, ByteView ci, ByteView sid) {
    requireSodium();
    // The text holds the PRS, so it and its hash are wiped on return.
    Bytes generatorText = generatorString(asBytes(dsi), prs, ci, sid, hashBlockLength);
    const WipeOnExit wipeText{generatorText};
    Bytes hash(crypto_hash_sha512_BYTES);
    const WipeOnExit wipeHash{hash};
    crypto_hash_sha512(hash.data(), generatorText.data(), generatorText.size());
    Secret generator;
    if (crypto_core_ristretto255_from_hash(generator.data(), hash.data()) != 0)
        fail(CryptoError::operationFailed, "ristretto255 element derivation");
    return generator;
}

Secret sampleScalar() {
    requireSodium();
    Secret scalar;
    crypto_core_ristretto255_scalar_random(scalar.data());
    return scalar;
}

Bytes scalarMult(const Secret& y, const Secret& generator) {
    requireSodium();
    Bytes share(pointLength);
    if (crypto_scalarmult_ristretto255(share.data(), y.bytes().data(), generator.bytes().data()) !=
        0) {
        fail(CryptoError::keyAgreementFailed, "CPace share is the identity");
    }
    return share;
}

Secret scalarMultVfy(const Secret& y, ByteView share) {
    requireSodium();
    if (share.size() != pointLength) fail(CryptoError::invalidKey, "CPace share of 32 bytes");
    Secret k;
    // libsodium refuses an encoding that does not decode (non-canonical, or not a group
    // element) and a product that is the identity: exactly the draft's G.I cases.
    if (crypto_scalarmult_ristretto255(k.data(), y.bytes().data(), share.data()) != 0)
        fail(CryptoError::keyAgreementFailed, "CPace share refused (invalid or identity)");
    return k;
}

SymmetricKey intermediateSessionKey(ByteView sid, const Secret& k, ByteView ya, ByteView ada,
                                    ByteView yb, ByteView adb) {
    requireSodium();
    // The separator is "CPaceRistretto255_ISK".
    const std::string iskDSI = std::string(dsi) + "_ISK";
    Bytes input = lvCat({asBytes(iskDSI), sid, k.bytes()});
    const WipeOnExit wipeInput{input};
    // The transcript is appended as it is, not prefixed again, so the hash input is the three
    // prefixed fields followed by the four prefixed transcript fields.
    append(input, transcriptIR(ya, ada, yb, adb));
    Bytes isk(iskLength);
    const WipeOnExit wipeISK{isk};
    crypto_hash_sha512(isk.data(), input.data(), input.size());
    return SymmetricKey(isk);
}

}  // namespace kestrel::CPace
