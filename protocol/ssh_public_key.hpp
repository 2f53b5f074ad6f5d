#pragma once

// A public key in SSH wire form, as an agent lists it and a sign request names it (RFC 4253
// section 6.6, RFC 5656 section 3.1, RFC 8709, and OpenSSH's PROTOCOL.certkeys and
// PROTOCOL.u2f), read the way OpenSSH 9.2's sshkey_from_blob reads it: the agent looks a key up
// by what it reads, not by the bytes it was sent, so one key has many encodings. OpenSSH takes
// as the same key:
// - a name with one NUL after it (the key type, the curve, a security key's application);
// - for the key type, "RSA", "DSA", "ED25519" and "ED25519-SK" in any case, and the signature
//   names "rsa-sha2-256", "rsa-sha2-512" and "webauthn-sk-ecdsa-sha2-nistp256@openssh.com";
// - integers (RSA, DSA) with any number of leading zero bytes, within 2,049 bytes in all.
// serialized() is the one encoding OpenSSH writes for the key, which ssh-keygen -l and
// ssh-add -l take the fingerprint of. What OpenSSH refuses is refused here too: a negative
// integer, an RSA modulus under 1,024 bits, an elliptic-curve point that is compressed or not
// on the curve, an Ed25519 key that is not 32 bytes, a curve other than the key type's, bytes
// left over.
//
// A certificate is kept as it came. Its bytes are signed by its authority, and an agent holds a
// certificate only as those very bytes (it compares them whole), so no other encoding of it is
// the same certificate. Its layout is checked, but not its authority's signature: the agent
// checked that when the certificate was added, and signs for no other certificate.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "protocol/bytes.hpp"

namespace kestrel {

enum class SSHPublicKeyError {
    unknownType = 1,  // a key type OpenSSH does not read
    malformed,        // a field OpenSSH refuses (see above)
    trailingBytes,    // bytes after the key
};

const std::error_category& sshPublicKeyCategory() noexcept;
std::error_code make_error_code(SSHPublicKeyError error) noexcept;

class SSHPublicKey {
public:
    // Throws std::system_error: SSHWireError::truncated when a field runs past the end,
    // SSHPublicKeyError for the rest.
    static SSHPublicKey deserialize(ByteView blob);

    // The key as OpenSSH writes it; a certificate as it came.
    const Bytes& serialized() const noexcept { return serialized_; }
    // The key without its certificate, as OpenSSH writes it: for a plain key, serialized().
    const Bytes& plainKey() const noexcept { return plainKey_; }
    // OpenSSH's name of the key type: "ssh-rsa" for any name of an RSA key; a certificate's
    // type as it came ("rsa-sha2-256-cert-v01@openssh.com").
    const std::string& typeName() const noexcept { return typeName_; }
    bool isCertificate() const noexcept { return certificate_; }

    // "SHA256:" and the unpadded base64 of the SHA-256 of plainKey(): what ssh-keygen -l and
    // ssh-add -l print for the key, and for a certificate of it.
    std::string fingerprint() const;

    friend bool operator==(const SSHPublicKey&, const SSHPublicKey&) = default;

private:
    SSHPublicKey(std::string typeName, Bytes serialized, Bytes plainKey, bool certificate)
        : typeName_(std::move(typeName)),
          serialized_(std::move(serialized)),
          plainKey_(std::move(plainKey)),
          certificate_(certificate) {}

    std::string typeName_;
    Bytes serialized_;
    Bytes plainKey_;
    bool certificate_ = false;
};

}  // namespace kestrel

template <>
struct std::is_error_code_enum<kestrel::SSHPublicKeyError> : std::true_type {};
