/*
 * Keeps secrets in one JSON file that is read in full on every call: save, load and remove each
 * get a fresh Document from read, query or change it, and save and remove then write it back
 * whole. read turns a failed read into ioFailed and an unparsable or wrongly shaped file into
 * corrupted, so a bad file stops the call before write could replace it. The file bytes, parsed
 * strings, serialized text and decoded key are cleansed with OPENSSL_cleanse when their scope
 * ends, through WipeOnExit or Document's destructor, including when an exception ends it.
 */
#include "platform/file_secret_store.hpp"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/json_object_parser.hpp"
#include "platform/paths.hpp"
#include "protocol/base64.hpp"

namespace kestrel {
namespace {

// The code comes from the SecretStoreError category, so callers can tell ioFailed from corrupted
// while the message names the file.
[[noreturn]] void fail(SecretStoreError error, const std::string& what) {
    throw std::system_error(make_error_code(error), what);
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipe(Bytes& bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Clears every string in a parsed document; the parser bounds the nesting, so the recursion
// is shallow.
void wipe(nlohmann::json& value) noexcept {
    if (value.is_string()) {
        // get_ref yields the string stored in the document itself, so the cleanse reaches the
        // parsed bytes rather than a copy.
        wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (nlohmann::json& child : value) wipe(child);
    }
}

// Runs a wipe when the scope ends, however it ends.
template <typename Secret>
class WipeOnExit {
public:
    explicit WipeOnExit(Secret& secret) noexcept : secret_(secret) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    // Runs during unwinding too, so a throwing parse or shape check still clears the buffer it
    // guards.
    ~WipeOnExit() { wipe(secret_); }

private:
    Secret& secret_;
};

// Throws corrupted unless the document has the shape the store writes.
void checkShape(const nlohmann::json& root, const std::string& path) {
    // Checks two levels only: an empty root or a service with no accounts passes, while {"s":
    // {"a": 5}} fails on the number.
    for (const auto& [service, accounts] : root.items()) {
        if (!accounts.is_object()) {
            fail(SecretStoreError::corrupted, "secrets file " + path + ": the entry of \u201C" +
                                                  service + "\u201D is not an object");
        }
        for (const auto& [account, secret] : accounts.items()) {
            if (!secret.is_string()) {
                fail(SecretStoreError::corrupted,
                     "secrets file " + path + ": the secret of \u201C" + service +
                         "\u201D, \u201C" + account + "\u201D is not a string");
            }
        }
    }
}

}  // namespace

// The parsed file: {"<service>": {"<account>": "<Base64>"}}. Its strings are wiped when it is
// dropped, as they are the keys in another encoding.
class FileSecretStore::Document {
public:
    Document() = default;
    explicit Document(nlohmann::json root) noexcept : root_(std::move(root)) {}
    // The move constructor is what lets read return a Document; assignment is deleted.
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) = delete;
    ~Document() { wipe(root_); }

    const std::string* find(std::string_view service, std::string_view account) const {
        const auto accounts = root_.find(std::string(service));
        if (accounts == root_.end()) return nullptr;
        const auto secret = accounts->find(std::string(account));
        if (secret == accounts->end()) return nullptr;
        // get_ref cannot throw here because read ran checkShape; the pointer stays valid only
        // while this Document lives.
        return &secret->get_ref<const std::string&>();
    }

    void set(std::string_view service, std::string_view account, std::string base64) {
        // operator[] creates the service object and the account entry when missing; the old value
        // is wiped before it is replaced so the previous secret does not linger.
        nlohmann::json& slot = root_[std::string(service)][std::string(account)];
        wipe(slot);
        slot = std::move(base64);
    }

    // False when there was no such item.
    bool erase(std::string_view service, std::string_view account) {
        const auto accounts = root_.find(std::string(service));
        if (accounts == root_.end()) return false;
        const auto secret = accounts->find(std::string(account));
        if (secret == accounts->end()) return false;
        wipe(*secret);
        accounts->erase(secret);
        // A service left with no accounts is dropped, so the file holds no empty objects.
        if (accounts->empty()) root_.erase(accounts);
        return true;
    }

    const nlohmann::json& root() const noexcept { return root_; }

private:
    nlohmann::json root_ = nlohmann::json::object();
};

FileSecretStore::FileSecretStore() : FileSecretStore(dataDirectory() + "/secrets.json") {}

FileSecretStore::FileSecretStore(std::string path) : path_(std::move(path)) {}

FileSecretStore::Document FileSecretStore::read() const {
    std::optional<Bytes> content;
    try {
        // Any readFile error becomes ioFailed; no content at all starts an empty store.
        content = readFile(path_);
    } catch (const std::system_error& error) {
        fail(SecretStoreError::ioFailed, error.what());
    }
    if (!content) return Document();
    WipeOnExit wipeContent(*content);
    std::string problem;
    std::optional<nlohmann::json> root = parseJsonObject(*content, &problem);
    if (!root) fail(SecretStoreError::corrupted, "secrets file " + path_ + " " + problem);
    // Wipes whatever the parsed tree still holds, including when checkShape throws.
    WipeOnExit wipeRoot(*root);
    checkShape(*root, path_);
    return Document(std::move(*root));
}

void FileSecretStore::write(const Document& document) const {
    std::string text;
    try {
        // Secrets are Base64 and so plain ASCII, which leaves service and account names as the
        // only source of non-UTF-8 text that makes dump throw.
        text = document.root().dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "a secret's service or account name is not UTF-8");
    }
    WipeOnExit wipeText(text);
    try {
        // The directory is made private before the file is written into it.
        ensurePrivateDirectory(parentDirectory(path_));
        writeFileAtomically(path_, asBytes(text));
    } catch (const std::system_error& error) {
        fail(SecretStoreError::ioFailed, error.what());
    }
    keepSpaceReserve(parentDirectory(path_));
}

void FileSecretStore::save(std::string_view service, std::string_view account, ByteView secret) {
    // A read that throws ends the call before anything is written, so a damaged file is left
    // untouched.
    Document document = read();
    document.set(service, account, base64Encode(secret));
    write(document);
}

std::optional<SymmetricKey> FileSecretStore::load(std::string_view service,
                                                  std::string_view account) {
    const Document document = read();
    const std::string* text = document.find(service, account);
    if (text == nullptr) return std::nullopt;
    // A value that is not valid Base64 counts as corruption, not as a missing secret.
    std::optional<Bytes> bytes = base64Decode(*text);
    if (!bytes) {
        fail(SecretStoreError::corrupted, "secrets file " + path_ + ": the secret of \u201C" +
                                              std::string(service) + "\u201D, \u201C" +
                                              std::string(account) + "\u201D is not valid Base64");
    }
    WipeOnExit wipeBytes(*bytes);
    return SymmetricKey(*bytes);
}

void FileSecretStore::remove(std::string_view service, std::string_view account) {
    Document document = read();
    // An absent item causes no write, so the file is not rewritten.
    if (document.erase(service, account)) write(document);
}

}  // namespace kestrel
