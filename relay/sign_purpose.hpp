#pragma once

// What a sign request is for, read from the data the agent is asked to sign, so that the user
// sees "log in as “git”" or "sign for “git”" rather than bytes. Only for showing: the request
// goes to the agent exactly as it came, whatever this finds. The data comes from the device,
// which may lie; a purpose is what the data claims, and is only named when the data has that
// shape exactly, with nothing left over.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace kestrel {

struct SignPurpose {
    enum class Kind {
        // SSH user authentication (RFC 4252 section 7, or OpenSSH's host-bound variant): name is
        // the user name.
        login,
        // An SSHSIG signature (ssh-keygen -Y sign, Git with gpg.format ssh): name is the
        // namespace.
        signature,
        // Anything else.
        data,
    };

    Kind kind = Kind::data;
    std::string name;  // as the data has it: may hold any bytes but NUL
    std::size_t dataLength = 0;

    // One phrase for the user, with the name made safe to show: "log in as “git”",
    // "sign for “git” (a Git commit or tag)", "sign 1,234 bytes of data".
    std::string description() const;

    friend bool operator==(const SignPurpose&, const SignPurpose&) = default;
};

// "login", "signature" or "data", for JSON.
std::string_view signPurposeKindName(SignPurpose::Kind kind) noexcept;

// What the data of a sign request for keyBlob is for. Never throws: data that is not exactly a
// login with this key (in any of its encodings) or an SSHSIG is data.
SignPurpose signPurpose(ByteView keyBlob, ByteView data);

// How a key that does not read as one is named, in place of its comment and fingerprint.
inline constexpr std::string_view unreadableKey = "a key the relay cannot read";

// The key's SHA256 fingerprint as ssh-keygen -l and ssh-add -l print it for the key the agent
// will sign with, whatever encoding of it the blob is (see SSHPublicKey): "SHA256:" and the
// unpadded base64 of the SHA-256 of the key as OpenSSH writes it. For a certificate, that of
// the key it certifies. None for a blob that is not a key. Never throws.
std::optional<std::string> keyFingerprint(ByteView keyBlob);

// The key in the one encoding OpenSSH writes (a certificate as it came), or the blob as it is
// when it is not a key: what a key is told apart by, so that "allow for 10 minutes" covers
// the key, not one encoding of it, and its comment is found whichever encoding names it. The
// agent signs with the same key for every blob with the same canonical form. Never throws.
Bytes canonicalKey(ByteView keyBlob);

// Whether text has the form of such a fingerprint.
bool isKeyFingerprint(std::string_view text) noexcept;

// The key as the user knows it: its comment (made safe to show) and fingerprint,
// "“me@laptop” SHA256:…", or the fingerprint alone when the comment is unknown or empty. An
// empty fingerprint is a key that does not read as one: "a key the relay cannot read", after
// its comment when it has one ("“me@laptop” (a key the relay cannot read)").
std::string describeKey(std::string_view fingerprint, const std::optional<std::string>& comment);

}  // namespace kestrel
