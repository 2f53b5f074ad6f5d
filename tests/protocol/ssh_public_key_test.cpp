// Keys as OpenSSH reads them: the known-answer keys of tests/data/ssh-keys (every key type an
// OpenSSH 9.2 agent holds, with the fingerprints ssh-keygen -l printed for them), each written
// in the other encodings OpenSSH reads as the same key, and the encodings it refuses. The real
// ssh-keygen reads every one of them too, and must agree.

#include "protocol/ssh_public_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/ssh_wire.hpp"
#include "support/child_process.hpp"
#include "support/error_of.hpp"
#include "test_support.hpp"

namespace kestrel {
namespace {

using testing::errorOf;

// Holds the .pub files and fingerprints.txt that knownKeys reads.
const std::filesystem::path keyDirectory =
    std::filesystem::path(KESTREL_TEST_DATA_DIR) / "ssh-keys";

struct KnownKey {
    std::string typeName;  // as the .pub file names it
    // The decoded base64 field of the .pub file, which is the key's wire blob. It is empty if the
    // base64 did not decode.
    Bytes blob;
    std::string fingerprint;  // as ssh-keygen -l printed it
};

// fingerprints.txt: "FILE BITS SHA256:… COMMENT (TYPE)", one line per key file.
const std::map<std::string, KnownKey>& knownKeys() {
    // The map is built once, on the first call, and all tests share it.
    static const std::map<std::string, KnownKey> keys = [] {
        std::map<std::string, KnownKey> read;
        // If fingerprints.txt is missing, the loop reads nothing and the map stays empty. The size
        // assertion in the first test then reports it.
        std::ifstream list(keyDirectory / "fingerprints.txt");
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream fields(line);
            std::string file, bits, fingerprint;
            // Only the first three whitespace-separated fields are read; the comment and the type
            // in parentheses are ignored.
            fields >> file >> bits >> fingerprint;
            std::ifstream keyFile(keyDirectory / file);
            std::string typeName, base64;
            // A .pub file starts with the type name and the base64 blob; its comment is not read.
            keyFile >> typeName >> base64;
            // Drops the last four characters, so "ed25519.pub" becomes "ed25519", the name by
            // which rows refer to the key. Every listed file is expected to end in ".pub".
            const std::string name = file.substr(0, file.size() - 4);  // without ".pub"
            // A blob that fails to decode becomes empty. It is then caught by the known-key test,
            // where an empty blob cannot read back as itself.
            read[name] = {typeName, base64Decode(base64).value_or(Bytes()), fingerprint};
        }
        return read;
    }();
    return keys;
}

// map::at throws std::out_of_range for a name not in the list, so a misspelt key name in a row
// stops that test.
const KnownKey& known(const std::string& name) { return knownKeys().at(name); }

// A plain key blob is a row of strings: the type name, then the key's fields.
std::vector<Bytes> fieldsOf(const Bytes& blob) {
    // This splits correctly only for plain keys, which consist entirely of strings. Certificates
    // carry uint32 fields, which is why changed edits only field 0 in them.
    std::vector<Bytes> fields;
    SSHWireReader reader(blob);
    while (!reader.isAtEnd()) fields.push_back(reader.readString());
    return fields;
}

// The inverse of fieldsOf: for a plain key, blobOf(fieldsOf(blob)) gives back the blob.
Bytes blobOf(const std::vector<Bytes>& fields) {
    SSHWireWriter writer;
    for (const Bytes& field : fields) writer.writeString(field);
    return writer.data();
}

// The key named, with one field changed. Field 0, the type name, may be changed in any key;
// the others in plain keys only.
Bytes changed(const std::string& name, std::size_t field,
              const std::function<void(Bytes&)>& change) {
    const Bytes& blob = known(name).blob;
    // For the type name, only the first string is re-encoded, with a length prefix for its new
    // size. Every byte after it is copied unchanged from reader.offset(), so this also works for
    // certificates.
    if (field == 0) {
        SSHWireReader reader(blob);
        Bytes type = reader.readString();
        change(type);
        SSHWireWriter writer;
        writer.writeString(type);
        Bytes result = writer.data();
        result.insert(result.end(), blob.begin() + static_cast<std::ptrdiff_t>(reader.offset()),
                      blob.end());
        return result;
    }
    std::vector<Bytes> fields = fieldsOf(blob);
    // at throws if the field index is past the key's last field.
    change(fields.at(field));
    return blobOf(fields);
}

Bytes renamed(const std::string& name, std::string_view typeName) {
    return changed(name, 0, [&](Bytes& type) { type = toBytes(typeName); });
}

// Appends one NUL byte. Rows where this gives the same key are in sameKeys; two NULs after a type
// name are refused in refusedKeys.
const auto nulAfter = [](Bytes& text) { text.push_back(0); };
// Prepends count zero bytes to an mpint. The value stays the same; only its encoding gets longer.
const auto zerosBefore = [](std::size_t count) {
    return [count](Bytes& integer) { integer.insert(integer.begin(), count, 0); };
};
// Pads an mpint with leading zeros to length bytes in all. length must not be below the integer's
// size, since length - integer.size() is unsigned.
const auto paddedTo = [](std::size_t length) {
    return
        [length](Bytes& integer) { integer.insert(integer.begin(), length - integer.size(), 0); };
};

// A certificate (PROTOCOL.certkeys): the type name, nonce and key fields, then the rest.
struct Certificate {
    // The type name, the nonce and then keyFields key fields, which is why the constructor reads 2
    // + keyFields strings.
    std::vector<Bytes> head;
    // The 64-bit serial is kept as its high and low 32-bit words, in wire order.
    std::uint32_t serialHigh = 0, serialLow = 0, type = 0;
    Bytes keyID, principals;
    // valid-after and valid-before, each a 64-bit time split into high and low words.
    std::uint32_t validity[4] = {};
    Bytes criticalOptions, extensions, reserved, authority, signature;

    Certificate(const Bytes& blob, std::size_t keyFields) {
        SSHWireReader reader(blob);
        for (std::size_t i = 0; i < 2 + keyFields; ++i) head.push_back(reader.readString());
        serialHigh = reader.readUInt32();
        serialLow = reader.readUInt32();
        type = reader.readUInt32();
        keyID = reader.readString();
        principals = reader.readString();
        for (std::uint32_t& word : validity) word = reader.readUInt32();
        criticalOptions = reader.readString();
        extensions = reader.readString();
        reserved = reader.readString();
        authority = reader.readString();
        signature = reader.readString();
    }

    // Writes the fields in the same order the constructor reads them, so an unchanged Certificate
    // re-encodes to the blob it came from.
    Bytes encoded() const {
        SSHWireWriter writer;
        for (const Bytes& field : head) writer.writeString(field);
        writer.writeUInt32(serialHigh);
        writer.writeUInt32(serialLow);
        writer.writeUInt32(type);
        writer.writeString(keyID);
        writer.writeString(principals);
        for (const std::uint32_t word : validity) writer.writeUInt32(word);
        writer.writeString(criticalOptions);
        writer.writeString(extensions);
        writer.writeString(reserved);
        writer.writeString(authority);
        writer.writeString(signature);
        return writer.data();
    }
};

Bytes changedCertificate(const std::function<void(Certificate&)>& change) {
    // The Ed25519 certificate has one key field, its public key. The signature is not recomputed
    // after change, so every blob made here carries a signature over other bytes.
    Certificate certificate(known("ed25519-cert").blob, 1);
    change(certificate);
    return certificate.encoded();
}

// Concatenated SSH strings, the encoding used for a certificate's principal list and its options.
Bytes strings(const std::vector<std::string>& texts) {
    SSHWireWriter writer;
    for (const std::string& text : texts) writer.writeString(text);
    return writer.data();
}

// Another encoding of a known key, which OpenSSH reads as that key.
struct SameKey {
    std::string what;
    std::string key;  // the known key it is
    // The other encoding itself, which differs from the known key's blob.
    Bytes blob;
};

std::vector<SameKey> sameKeys() {
    std::vector<SameKey> rows;
    // Every known key, certificates included, gets a row with one NUL after its type name.
    for (const auto& [name, key] : knownKeys())
        rows.push_back({"type name with a NUL after it", name, changed(name, 0, nulAfter)});
    const auto add = [&](std::string what, std::string key, Bytes blob) {
        rows.push_back({std::move(what), std::move(key), std::move(blob)});
    };
    // Short RSA names in any case are listed as the same key, and so are the rsa-sha2 names. The
    // full name in another case is among the refused rows.
    for (const char* alias : {"rsa", "RSA", "rSa", "rsa-sha2-256", "rsa-sha2-512"})
        add(std::string("type named ") + alias, "rsa-2048", renamed("rsa-2048", alias));
    // Leading zero bytes on an mpint keep its value.
    add("exponent with a zero byte before it", "rsa-2048", changed("rsa-2048", 1, zerosBefore(1)));
    add("exponent with three zero bytes before it", "rsa-2048",
        changed("rsa-2048", 1, zerosBefore(3)));
    add("modulus with a second zero byte before it", "rsa-2048",
        changed("rsa-2048", 2, zerosBefore(1)));
    // 2,049 bytes is accepted, while the refused rows show 2,050 is not; these two rows mark the
    // length limit.
    add("modulus padded to 2,049 bytes", "rsa-2048", changed("rsa-2048", 2, paddedTo(2049)));
    for (const char* alias : {"dsa", "DSA"})
        add(std::string("type named ") + alias, "dsa-1024", renamed("dsa-1024", alias));
    // The four DSA integers are p, q, g and y, fields 1 to 4 of an ssh-dss blob.
    for (std::size_t field = 1; field <= 4; ++field)
        add("DSA integer " + std::to_string(field) + " with a zero byte before it", "dsa-1024",
            changed("dsa-1024", field, zerosBefore(1)));
    for (const char* alias : {"ed25519", "ED25519", "Ed25519"})
        add(std::string("type named ") + alias, "ed25519", renamed("ed25519", alias));
    // Field 1 of an ECDSA key, security-key ones included, is the curve name.
    for (const char* curve : {"ecdsa-p256", "ecdsa-p384", "ecdsa-p521", "sk-ecdsa-p256"})
        add("curve name with a NUL after it", curve, changed(curve, 1, nulAfter));
    for (const char* alias : {"ed25519-sk", "ED25519-SK"})
        add(std::string("type named ") + alias, "sk-ed25519", renamed("sk-ed25519", alias));
    add("type named webauthn-sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-p256",
        renamed("sk-ecdsa-p256", "webauthn-sk-ecdsa-sha2-nistp256@openssh.com"));
    // The application string is field 2 of a security-key Ed25519 blob (after type and key) and
    // field 3 of a security-key ECDSA blob (after type, curve and point).
    add("application with a NUL after it", "sk-ed25519", changed("sk-ed25519", 2, nulAfter));
    add("application with a NUL after it", "sk-ecdsa-p256", changed("sk-ecdsa-p256", 3, nulAfter));
    return rows;
}

// What OpenSSH refuses.
struct Refused {
    std::string what;
    std::string key;  // the known key it was made from, whose type the .pub file gives
    Bytes blob;
    std::error_code error;
};

std::vector<Refused> refusedKeys() {
    std::vector<Refused> rows;
    const auto add = [&](std::string what, std::string key, Bytes blob, std::error_code error) {
        rows.push_back({std::move(what), std::move(key), std::move(blob), error});
    };
    const std::error_code truncated = SSHWireError::truncated;
    const std::error_code unknownType = SSHPublicKeyError::unknownType;
    const std::error_code malformed = SSHPublicKeyError::malformed;
    for (const auto& [name, key] : knownKeys()) {
        // The cuts are: nothing at all, short of a length prefix (3), a length prefix alone (4),
        // half the key, and one byte short. Each must be reported as truncated.
        for (const std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{4},
                                         key.blob.size() / 2, key.blob.size() - 1}) {
            add("cut to " + std::to_string(length) + " bytes", name,
                Bytes(key.blob.begin(), key.blob.begin() + static_cast<std::ptrdiff_t>(length)),
                truncated);
        }
        Bytes longer = key.blob;
        // A single zero byte after a complete key is refused as trailingBytes, not ignored.
        longer.push_back(0);
        add("a byte after the key", name, longer, SSHPublicKeyError::trailingBytes);
        add("type name with two NULs after it", name,
            changed(name, 0, [](Bytes& type) { type.insert(type.end(), 2, 0); }), malformed);
    }
    add("unknown type", "ed25519", renamed("ed25519", "ssh-ed448"), unknownType);
    add("empty type", "ed25519", renamed("ed25519", ""), unknownType);
    // A NUL inside the name is malformed, while a single NUL at the end is read as the same key.
    add("a NUL inside the type name", "ed25519",
        renamed("ed25519", std::string("ssh-\0ed25519", 12)), malformed);
    // Only short names are matched without regard to case; "SSH-RSA" is unknown even though "RSA"
    // and "rSa" are accepted.
    add("full type name in another case", "rsa-2048", renamed("rsa-2048", "SSH-RSA"), unknownType);
    add("ECDSA by its short name", "ecdsa-p256", renamed("ecdsa-p256", "ECDSA"), unknownType);
    add("certificate by its short name", "ed25519-cert",
        changed("ed25519-cert", 0, [](Bytes& type) { type = toBytes("ED25519-CERT"); }),
        unknownType);

    add("negative exponent", "rsa-2048",
        changed("rsa-2048", 1,
                [](Bytes& e) {
                    // The set high bit of the first byte makes this mpint negative.
                    e = {0x81, 0x00, 0x01};
                }),
        malformed);
    // Without its leading zero, the modulus's top bit becomes the sign bit, so the value reads as
    // negative.
    add("negative modulus (its sign byte left out)", "rsa-2048",
        changed("rsa-2048", 2, [](Bytes& n) { n.erase(n.begin()); }), malformed);
    add("modulus padded to 2,050 bytes", "rsa-2048", changed("rsa-2048", 2, paddedTo(2050)),
        malformed);
    // The same size the modulus may reach with zero padding is refused here, because the extra
    // leading bytes are 1s and so carry value.
    add("exponent of 2,049 bytes without a zero first", "rsa-2048",
        changed("rsa-2048", 1, [](Bytes& e) { e.insert(e.begin(), 2049 - e.size(), 1); }),
        malformed);
    add("modulus of 1,023 bits", "rsa-2048",
        changed("rsa-2048", 2,
                [](Bytes& n) {
                    // 128 bytes with a first byte of 0x7F is positive with its top bit clear:
                    // 1,023 bits, one short of 1,024.
                    n = Bytes(128, 0xFF);
                    n[0] = 0x7F;
                }),
        malformed);
    add("negative DSA prime", "dsa-1024",
        changed("dsa-1024", 1, [](Bytes& p) { p.erase(p.begin()); }), malformed);

    // The curve field names nistp384 inside a nistp256 key.
    add("another curve than the type's", "ecdsa-p256",
        changed("ecdsa-p256", 1, [](Bytes& curve) { curve = toBytes("nistp384"); }), malformed);
    add("compressed point", "ecdsa-p256",
        changed("ecdsa-p256", 2,
                [](Bytes& point) {
                    // Turns the point into compressed form: prefix 2 or 3 from the parity of y's
                    // last byte, keeping only the 32-byte x, so 1 + 32 = 33 bytes.
                    point[0] = static_cast<std::uint8_t>(2 + (point.back() & 1));
                    point.resize(33);
                }),
        malformed);
    // Flipping the lowest bit of y moves the point off the curve while keeping its length.
    add("point not on the curve", "ecdsa-p256",
        changed("ecdsa-p256", 2, [](Bytes& point) { point.back() ^= 1; }), malformed);
    add("point with a byte more", "ecdsa-p384",
        changed("ecdsa-p384", 2, [](Bytes& point) { point.push_back(0); }), malformed);
    // On the curve, but OpenSSH refuses coordinates of half the order's bits or fewer.
    add("point with x = 5", "ecdsa-p256",
        changed("ecdsa-p256", 2,
                [](Bytes& point) {
                    // An uncompressed point: the 0x04 prefix, x as 31 zero bytes and then 5 (32
                    // bytes big-endian), then the given y.
                    point = Bytes{4};
                    append(point, Bytes(31, 0));
                    point.push_back(5);
                    append(point,
                           testing::fromHex("459243b9aa581806fe913bce99817ade11ca503c64d9a3c533"
                                            "415c083248fbcc"));
                }),
        malformed);

    // Ed25519 public keys must be exactly 32 bytes; one byte fewer or one more is malformed.
    add("Ed25519 key of 31 bytes", "ed25519",
        changed("ed25519", 1, [](Bytes& key) { key.pop_back(); }), malformed);
    add("Ed25519 key of 33 bytes", "ed25519",
        changed("ed25519", 1, [](Bytes& key) { key.push_back(0); }), malformed);
    add("a NUL inside the application", "sk-ed25519",
        changed("sk-ed25519", 2, [](Bytes& app) { app.insert(app.begin() + 2, 0); }), malformed);

    // Certificate type 1 is a user and 2 a host certificate, so 3 is neither.
    add("certificate of neither a user nor a host", "ed25519-cert",
        changedCertificate([](Certificate& c) { c.type = 3; }), malformed);
    // The signing key field is replaced by a whole certificate blob.
    add("certificate whose authority is a certificate", "ed25519-cert",
        changedCertificate([](Certificate& c) { c.authority = known("ed25519-cert").blob; }),
        malformed);
    // Removing the last byte leaves the last principal's declared length longer than the bytes
    // that remain in the list.
    add("certificate with a principal cut short", "ed25519-cert",
        changedCertificate([](Certificate& c) { c.principals.pop_back(); }), malformed);
    // 257 principals, one more than 256, each the same short name.
    add("certificate with 257 principals", "ed25519-cert", changedCertificate([](Certificate& c) {
            c.principals = strings(std::vector<std::string>(257, "ada"));
        }),
        malformed);
    // Critical options are name and data string pairs; this list holds a name with no data after
    // it.
    add("certificate with an option without its data", "ed25519-cert",
        changedCertificate([](Certificate& c) { c.criticalOptions = strings({"force-command"}); }),
        malformed);
    return rows;
}

TEST(SSHPublicKey, KnownKeysAsSshKeygenPrintsThem) {
    // Exactly ten entries are expected; a shorter list would make every loop below test less
    // without failing.
    ASSERT_EQ(knownKeys().size(), 10u) << "tests/data/ssh-keys/fingerprints.txt";
    for (const auto& [name, key] : knownKeys()) {
        SCOPED_TRACE(name);
        const SSHPublicKey read = SSHPublicKey::deserialize(key.blob);
        EXPECT_EQ(read.serialized(), key.blob) << "a key as OpenSSH writes it is its own form";
        EXPECT_EQ(read.fingerprint(), key.fingerprint);
        EXPECT_EQ(read.typeName(), key.typeName);
        EXPECT_EQ(read.isCertificate(), name.ends_with("-cert"));
        // "-cert" is five characters, so "ed25519-cert" maps to "ed25519", whose blob must equal
        // the certificate's plain key.
        const std::string plain = name.ends_with("-cert") ? name.substr(0, name.size() - 5) : name;
        EXPECT_EQ(read.plainKey(), known(plain).blob);
    }
}

// Every encoding reads as its key: the same fingerprint, the one form OpenSSH writes, and the
// canonical type name. A certificate stays as it came (the agent knows it by its bytes).
TEST(SSHPublicKey, OtherEncodingsReadAsTheSameKey) {
    for (const SameKey& row : sameKeys()) {
        SCOPED_TRACE(row.key + ": " + row.what);
        const KnownKey& key = known(row.key);
        // Makes sure the row really is another encoding, so the equalities below are not trivial.
        ASSERT_NE(row.blob, key.blob);
        const SSHPublicKey read = SSHPublicKey::deserialize(row.blob);
        EXPECT_EQ(read.fingerprint(), key.fingerprint);
        const SSHPublicKey canonical = SSHPublicKey::deserialize(key.blob);
        EXPECT_EQ(read.plainKey(), canonical.plainKey());
        // Plain keys are written back in the known key's own form. A certificate keeps its bytes,
        // since its signature covers them.
        if (read.isCertificate()) {
            EXPECT_EQ(read.serialized(), row.blob);
        } else {
            EXPECT_EQ(read.serialized(), key.blob);
            EXPECT_EQ(read.typeName(), key.typeName);
        }
        // Reading the written form again must give an equal key.
        EXPECT_EQ(SSHPublicKey::deserialize(read.serialized()), read) << "read twice";
    }
}

TEST(SSHPublicKey, RefusesWhatOpenSSHRefuses) {
    for (const Refused& row : refusedKeys()) {
        SCOPED_TRACE(row.key + ": " + row.what);
        EXPECT_EQ(errorOf([&] { SSHPublicKey::deserialize(row.blob); }), row.error);
    }
}

// The real ssh-keygen -l, given each blob under its key's type name, prints the fingerprint
// the relay gives, or refuses what the relay refuses. Certificates changed after they were
// signed are the one difference: OpenSSH refuses them for their authority's signature, which
// the relay leaves to the agent.
TEST(SSHPublicKey, SshKeygenReadsEachBlobAsTheRelayDoes) {
    const testing::TemporaryDirectory directory;
    // HOME points into the temporary directory and PATH is fixed, so ssh-keygen's run does not
    // depend on the user running the tests.
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                                  "HOME=" + directory.path().string()};
    // Every call overwrites the same key.pub, so calls must not overlap. The type name on the line
    // comes from the known key's .pub file, not from the blob.
    const auto sshKeygen = [&](const std::string& typeName, const Bytes& blob) {
        const auto file = directory.path() / "key.pub";
        std::ofstream(file) << typeName << ' ' << base64Encode(blob) << " test\n";
        return testing::runProcess({"ssh-keygen", "-l", "-f", file.string()}, environment);
    };
    int compared = 0;
    for (const SameKey& row : sameKeys()) {
        SCOPED_TRACE(row.key + ": " + row.what);
        const KnownKey& key = known(row.key);
        const testing::ProcessOutput printed = sshKeygen(key.typeName, row.blob);
        // The only certificate rows in sameKeys change signed bytes (a NUL after the type name).
        // ssh-keygen must refuse them, and they are not counted.
        if (row.key.ends_with("-cert")) {
            EXPECT_NE(printed.exitStatus, 0) << printed.standardOutput;
            continue;
        }
        EXPECT_EQ(printed.exitStatus, 0) << printed.standardError;
        // ssh-keygen -l prints the fingerprint between spaces, after the bit count and before the
        // comment, so it is matched with a space on each side.
        EXPECT_NE(printed.standardOutput.find(" " + key.fingerprint + " "), std::string::npos)
            << printed.standardOutput;
        ++compared;
    }
    for (const Refused& row : refusedKeys()) {
        SCOPED_TRACE(row.key + ": " + row.what);
        const testing::ProcessOutput printed = sshKeygen(known(row.key).typeName, row.blob);
        // Every refused row, certificates included, must make ssh-keygen exit with a nonzero
        // status.
        EXPECT_NE(printed.exitStatus, 0) << printed.standardOutput;
        ++compared;
    }
    // With ten known keys, the refused rows alone add 95 (seven per key plus 25 named) and the
    // named same-key rows 27 more. A short key list or skipped rows pull the count down.
    EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace kestrel
