// What a sign request is for, and which key it names. The input is an agent message (or, when
// it is not a whole one, the data of a sign request with an empty key, and a key blob of its
// own). Whatever the bytes, the description is one line of safe text, the purpose's length is
// the data's, and the key is named by its canonical form: canonicalising it again changes
// nothing, and names the same key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "fuzz_support.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay/sign_purpose.hpp"

namespace {

using namespace kestrel;

void checkKey(ByteView keyBlob) {
    const std::optional<std::string> fingerprint = keyFingerprint(keyBlob);
    const Bytes canonical = canonicalKey(keyBlob);
    fuzz::require(!fingerprint || isKeyFingerprint(*fingerprint),
                  "a fingerprint of the wrong form");
    fuzz::require(fingerprint || std::equal(canonical.begin(), canonical.end(), keyBlob.begin(),
                                            keyBlob.end()),
                  "a blob that is no key was changed");
    fuzz::require(canonicalKey(canonical) == canonical, "canonicalising twice changed the bytes");
    fuzz::require(keyFingerprint(canonical) == fingerprint, "the canonical form is another key");
    const std::string named = describeKey(fingerprint.value_or(std::string()), std::nullopt);
    fuzz::require(named == (fingerprint ? *fingerprint : std::string(unreadableKey)),
                  "a key named by something else than its fingerprint");
}

void check(ByteView keyBlob, ByteView data) {
    const SignPurpose purpose = signPurpose(keyBlob, data);
    fuzz::require(purpose.dataLength == data.size(), "the length is not the data's");
    fuzz::require(purpose.kind != SignPurpose::Kind::data || purpose.name.empty(),
                  "data with a name");
    fuzz::require(purpose.name.find('\0') == std::string::npos, "a name with NUL");
    const std::string description = purpose.description();
    fuzz::require(!description.empty(), "an empty description");
    fuzz::require(
        std::none_of(description.begin(), description.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
        "a control character in the description");
    fuzz::require(decodeUTF8Lossy(asBytes(description)) == description,
                  "the description is not valid UTF-8");
    checkKey(keyBlob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const auto message = SSHAgentProtocol::deframe(input);
    if (message && !message->body.empty() && message->body.front() == 13) {
        try {
            const auto request = SSHAgentProtocol::decodeSignRequest(message->body);
            check(request.keyBlob, request.data);
            return 0;
        } catch (const std::system_error&) {
            // a cut sign request: taken as data below
        }
    }
    check({}, input);
    checkKey(input);
    return 0;
}
