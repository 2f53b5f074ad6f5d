// A public key blob, as an agent lists it or a sign request names it. Whatever the bytes,
// reading them fails with the documented errors only, or gives a key whose forms read back as
// themselves: the canonical form is the same key, written the same way, and the plain key is a
// plain key with the same fingerprint.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "fuzz_support.hpp"
#include "protocol/ssh_public_key.hpp"
#include "protocol/ssh_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrel;
    const ByteView input(data, size);
    std::optional<SSHPublicKey> key;
    try {
        key = SSHPublicKey::deserialize(input);
    } catch (const std::system_error& error) {
        fuzz::require(error.code() == SSHWireError::truncated ||
                          error.code().category() == sshPublicKeyCategory(),
                      "an error of another kind");
        return 0;
    }
    const SSHPublicKey again = SSHPublicKey::deserialize(key->serialized());
    fuzz::require(again == *key, "the canonical form reads as another key");
    const SSHPublicKey plain = SSHPublicKey::deserialize(key->plainKey());
    fuzz::require(!plain.isCertificate() && plain.serialized() == key->plainKey(),
                  "the plain key is not a plain key in its canonical form");
    fuzz::require(plain.fingerprint() == key->fingerprint(), "the plain key is another key");
    fuzz::require(key->isCertificate() || key->serialized() == key->plainKey(),
                  "a plain key with a certificate's form");
    fuzz::require(
        !key->isCertificate() || std::equal(input.begin(), input.end(), key->serialized().begin(),
                                            key->serialized().end()),
        "a certificate that was rewritten");
    return 0;
}
