#include "protocol/ssh_public_key.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <memory>
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/crypto.hpp"
#include "protocol/error_category.hpp"
#include "protocol/ssh_wire.hpp"

namespace kestrel {
namespace {

// sshbuf.h: SSHBUF_MAX_BIGNUM (16,384 bits), and one byte more for a sign byte.
constexpr std::size_t maxIntegerLength = 16384 / 8 + 1;
// ssh.h: SSH_RSA_MINIMUM_MODULUS_SIZE.
constexpr std::size_t minRSAModulusBits = 1024;
// RFC 8709 section 4.
constexpr std::size_t ed25519KeyLength = 32;
// sshkey.h: SSHKEY_CERT_MAX_PRINCIPALS.
constexpr std::size_t maxPrincipals = 256;
// ssh2.h: SSH2_CERT_TYPE_USER and SSH2_CERT_TYPE_HOST.
constexpr std::uint32_t userCertificate = 1;
constexpr std::uint32_t hostCertificate = 2;

const char* describe(SSHPublicKeyError error) noexcept {
    switch (error) {
        case SSHPublicKeyError::unknownType: return "unknown SSH key type";
        case SSHPublicKeyError::malformed: return "malformed SSH public key";
        case SSHPublicKeyError::trailingBytes: return "bytes after the SSH public key";
    }
    return "unknown SSH public key error";
}

[[noreturn]] void fail(SSHPublicKeyError error) { throw std::system_error(error); }

enum class Algorithm { rsa, dsa, ecdsa, ed25519, ecdsaSecurityKey, ed25519SecurityKey };

struct Curve {
    std::string_view name;
    int nid;
    std::size_t fieldLength;  // bytes of one coordinate
};

constexpr Curve nistp256{"nistp256", NID_X9_62_prime256v1, 32};
constexpr Curve nistp384{"nistp384", NID_secp384r1, 48};
constexpr Curve nistp521{"nistp521", NID_secp521r1, 66};

struct KeyType {
    std::string_view name;
    Algorithm algorithm;
    const Curve* curve;
    bool certificate;
};

// The names OpenSSH 9.2's sshkey_type_from_name reads (sshkey.c, keyimpls): every key type's
// full name, ...
constexpr KeyType keyTypes[] = {
    {"ssh-ed25519", Algorithm::ed25519, nullptr, false},
    {"ssh-ed25519-cert-v01@openssh.com", Algorithm::ed25519, nullptr, true},
    {"sk-ssh-ed25519@openssh.com", Algorithm::ed25519SecurityKey, nullptr, false},
    {"sk-ssh-ed25519-cert-v01@openssh.com", Algorithm::ed25519SecurityKey, nullptr, true},
    {"ecdsa-sha2-nistp256", Algorithm::ecdsa, &nistp256, false},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", Algorithm::ecdsa, &nistp256, true},
    {"ecdsa-sha2-nistp384", Algorithm::ecdsa, &nistp384, false},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", Algorithm::ecdsa, &nistp384, true},
    {"ecdsa-sha2-nistp521", Algorithm::ecdsa, &nistp521, false},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", Algorithm::ecdsa, &nistp521, true},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Algorithm::ecdsaSecurityKey, &nistp256, false},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", Algorithm::ecdsaSecurityKey, &nistp256, true},
    {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", Algorithm::ecdsaSecurityKey, &nistp256, false},
    {"ssh-dss", Algorithm::dsa, nullptr, false},
    {"ssh-dss-cert-v01@openssh.com", Algorithm::dsa, nullptr, true},
    {"ssh-rsa", Algorithm::rsa, nullptr, false},
    {"ssh-rsa-cert-v01@openssh.com", Algorithm::rsa, nullptr, true},
    {"rsa-sha2-256", Algorithm::rsa, nullptr, false},
    {"rsa-sha2-256-cert-v01@openssh.com", Algorithm::rsa, nullptr, true},
    {"rsa-sha2-512", Algorithm::rsa, nullptr, false},
    {"rsa-sha2-512-cert-v01@openssh.com", Algorithm::rsa, nullptr, true},
};

// ... and, in any case, the short names of plain keys. "ECDSA" and "ECDSA-SK" are short names
// too, but OpenSSH takes an ECDSA key's curve from its full name and so refuses a key named so.
constexpr KeyType shortNames[] = {
    {"ED25519", Algorithm::ed25519, nullptr, false},
    {"ED25519-SK", Algorithm::ed25519SecurityKey, nullptr, false},
    {"DSA", Algorithm::dsa, nullptr, false},
    {"RSA", Algorithm::rsa, nullptr, false},
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

const KeyType* findKeyType(std::string_view name) {
    for (const KeyType& type : keyTypes)
        if (type.name == name) return &type;
    for (const KeyType& type : shortNames)
        if (equalIgnoringCase(type.name, name)) return &type;
    return nullptr;
}

// The name OpenSSH writes for a plain key of this type.
std::string plainTypeName(const KeyType& type) {
    switch (type.algorithm) {
        case Algorithm::rsa: return "ssh-rsa";
        case Algorithm::dsa: return "ssh-dss";
        case Algorithm::ecdsa: return "ecdsa-sha2-" + std::string(type.curve->name);
        case Algorithm::ed25519: return "ssh-ed25519";
        case Algorithm::ecdsaSecurityKey: return "sk-ecdsa-sha2-nistp256@openssh.com";
        case Algorithm::ed25519SecurityKey: return "sk-ssh-ed25519@openssh.com";
    }
    fail(SSHPublicKeyError::unknownType);
}

// sshbuf_get_cstring: text with at most one NUL, at its end, which is not part of the text.
std::string readName(SSHWireReader& reader) {
    Bytes bytes = reader.readString();
    const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    if (nul != bytes.end()) {
        if (nul + 1 != bytes.end()) fail(SSHPublicKeyError::malformed);
        bytes.pop_back();
    }
    return toText(bytes);
}

// sshbuf_get_bignum2_bytes_direct: a non-negative integer, as its magnitude without leading
// zero bytes.
Bytes readInteger(SSHWireReader& reader) {
    const Bytes bytes = reader.readString();
    if (!bytes.empty() && (bytes.front() & 0x80) != 0) fail(SSHPublicKeyError::malformed);
    if (bytes.size() > maxIntegerLength || (bytes.size() == maxIntegerLength && bytes.front() != 0))
        fail(SSHPublicKeyError::malformed);
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
    return {first, bytes.end()};
}

// RFC 4251 section 5 (mpint), as sshbuf_put_bignum2 writes it: a zero byte only before a
// magnitude whose top bit is set.
void writeInteger(SSHWireWriter& writer, const Bytes& magnitude) {
    if (magnitude.empty() || (magnitude.front() & 0x80) == 0) {
        writer.writeString(magnitude);
        return;
    }
    Bytes withSignByte{0};
    append(withSignByte, magnitude);
    writer.writeString(withSignByte);
}

std::size_t bitLength(const Bytes& magnitude) {
    if (magnitude.empty()) return 0;
    return (magnitude.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(magnitude[0]));
}

struct GroupRelease {
    void operator()(EC_POINT* point) const noexcept { EC_POINT_free(point); }
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};

// What sshbuf_get_eckey and sshkey_ec_validate_public accept: an uncompressed point on the
// curve whose coordinates are neither small nor past the group's order. OpenSSH also checks
// that the point times the order is the point at infinity, which holds for every point on these
// curves (their cofactor is 1).
// Making a group computes its Montgomery constants, most of the cost of checking a point, and an
// agent's every list of keys is read: each curve's group is made once and kept for the life of
// the process (never freed, so no thread can meet one destroyed at exit; OpenSSL lets several
// threads read a group at once as long as none changes it).
const EC_GROUP* groupOf(const Curve& curve) {
    static const EC_GROUP* const groups[] = {EC_GROUP_new_by_curve_name(nistp256.nid),
                                             EC_GROUP_new_by_curve_name(nistp384.nid),
                                             EC_GROUP_new_by_curve_name(nistp521.nid)};
    if (curve.nid == nistp256.nid) return groups[0];
    if (curve.nid == nistp384.nid) return groups[1];
    if (curve.nid == nistp521.nid) return groups[2];
    return nullptr;
}

bool isValidPoint(const Curve& curve, const Bytes& point) {
    if (point.size() != 1 + 2 * curve.fieldLength || point.front() != POINT_CONVERSION_UNCOMPRESSED)
        return false;
    const EC_GROUP* group = groupOf(curve);
    if (group == nullptr) return false;
    const std::unique_ptr<EC_POINT, GroupRelease> decoded(EC_POINT_new(group));
    const std::unique_ptr<BIGNUM, GroupRelease> x(BN_new());
    const std::unique_ptr<BIGNUM, GroupRelease> y(BN_new());
    const std::unique_ptr<BIGNUM, GroupRelease> limit(BN_new());
    const BIGNUM* order = EC_GROUP_get0_order(group);
    const bool valid =
        decoded && x && y && limit && order != nullptr &&
        EC_POINT_oct2point(group, decoded.get(), point.data(), point.size(), nullptr) == 1 &&
        EC_POINT_is_at_infinity(group, decoded.get()) == 0 &&
        EC_POINT_get_affine_coordinates(group, decoded.get(), x.get(), y.get(), nullptr) == 1 &&
        BN_num_bits(x.get()) > BN_num_bits(order) / 2 &&
        BN_num_bits(y.get()) > BN_num_bits(order) / 2 &&
        BN_sub(limit.get(), order, BN_value_one()) == 1 && BN_cmp(x.get(), limit.get()) < 0 &&
        BN_cmp(y.get(), limit.get()) < 0;
    // A refused point leaves OpenSSL's reason queued; it must not turn up in a later message.
    ERR_clear_error();
    return valid;
}

// The fields of a key after its type name (and a certificate's nonce), written to plain as
// OpenSSH writes them.
void readKeyFields(SSHWireReader& reader, const KeyType& type, SSHWireWriter& plain) {
    switch (type.algorithm) {
        case Algorithm::rsa: {
            const Bytes exponent = readInteger(reader);
            const Bytes modulus = readInteger(reader);
            if (bitLength(modulus) < minRSAModulusBits) fail(SSHPublicKeyError::malformed);
            writeInteger(plain, exponent);
            writeInteger(plain, modulus);
            return;
        }
        case Algorithm::dsa:
            for (int field = 0; field < 4; ++field) writeInteger(plain, readInteger(reader));
            return;
        case Algorithm::ecdsa:
        case Algorithm::ecdsaSecurityKey: {
            if (readName(reader) != type.curve->name) fail(SSHPublicKeyError::malformed);
            const Bytes point = reader.readString();
            if (!isValidPoint(*type.curve, point)) fail(SSHPublicKeyError::malformed);
            plain.writeString(type.curve->name);
            plain.writeString(point);
            break;
        }
        case Algorithm::ed25519:
        case Algorithm::ed25519SecurityKey: {
            const Bytes key = reader.readString();
            if (key.size() != ed25519KeyLength) fail(SSHPublicKeyError::malformed);
            plain.writeString(key);
            break;
        }
    }
    // PROTOCOL.u2f: a security key's application ("ssh:" for a login key).
    if (type.algorithm == Algorithm::ecdsaSecurityKey ||
        type.algorithm == Algorithm::ed25519SecurityKey)
        plain.writeString(readName(reader));
}

struct Parsed {
    std::string typeName;
    Bytes plainKey;
    bool certificate = false;
};

Parsed read(ByteView blob, bool certificateAllowed);

// A section of a certificate that holds strings of its own: each must be whole, and a short
// one is a malformed certificate, not a cut blob.
template <typename ReadOne>
void readSection(const Bytes& section, ReadOne readOne) {
    try {
        SSHWireReader reader(section);
        while (!reader.isAtEnd()) readOne(reader);
    } catch (const std::system_error&) {
        fail(SSHPublicKeyError::malformed);
    }
}

// PROTOCOL.certkeys, after the key: as cert_parse reads it, but for the authority's signature.
void readCertificateBody(SSHWireReader& reader) {
    reader.readUInt32();  // the serial number, 64 bits
    reader.readUInt32();
    const std::uint32_t certificateType = reader.readUInt32();
    readName(reader);  // key id
    const Bytes principals = reader.readString();
    for (int word = 0; word < 4; ++word) reader.readUInt32();  // valid after, valid before
    const Bytes criticalOptions = reader.readString();
    const Bytes extensions = reader.readString();
    reader.readString();  // reserved
    const Bytes authority = reader.readString();
    reader.readString();  // the authority's signature
    if (certificateType != userCertificate && certificateType != hostCertificate)
        fail(SSHPublicKeyError::malformed);
    std::size_t principalCount = 0;
    readSection(principals, [&](SSHWireReader& section) {
        if (++principalCount > maxPrincipals) fail(SSHPublicKeyError::malformed);
        readName(section);
    });
    for (const Bytes* options : {&criticalOptions, &extensions}) {
        readSection(*options, [](SSHWireReader& section) {
            section.readString();  // name
            section.readString();  // data
        });
    }
    try {
        read(authority, false);
    } catch (const std::system_error&) {
        fail(SSHPublicKeyError::malformed);
    }
}

Parsed read(ByteView blob, bool certificateAllowed) {
    SSHWireReader reader(blob);
    const std::string name = readName(reader);
    const KeyType* type = findKeyType(name);
    if (type == nullptr) fail(SSHPublicKeyError::unknownType);
    if (type->certificate && !certificateAllowed) fail(SSHPublicKeyError::malformed);
    if (type->certificate) reader.readString();  // nonce
    SSHWireWriter plain;
    plain.writeString(plainTypeName(*type));
    readKeyFields(reader, *type, plain);
    if (type->certificate) readCertificateBody(reader);
    if (!reader.isAtEnd()) fail(SSHPublicKeyError::trailingBytes);
    return {type->certificate ? name : plainTypeName(*type), plain.data(), type->certificate};
}

}  // namespace

const std::error_category& sshPublicKeyCategory() noexcept {
    static const detail::EnumErrorCategory<SSHPublicKeyError> category("kestrel.ssh-public-key",
                                                                       describe);
    return category;
}

std::error_code make_error_code(SSHPublicKeyError error) noexcept {
    return {static_cast<int>(error), sshPublicKeyCategory()};
}

SSHPublicKey SSHPublicKey::deserialize(ByteView blob) {
    Parsed parsed = read(blob, true);
    Bytes serialized =
        parsed.certificate ? Bytes(blob.begin(), blob.end()) : Bytes(parsed.plainKey);
    return {std::move(parsed.typeName), std::move(serialized), std::move(parsed.plainKey),
            parsed.certificate};
}

std::string SSHPublicKey::fingerprint() const {
    std::string encoded = base64Encode(sha256(plainKey_));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "SHA256:" + encoded;
}

}  // namespace kestrel
