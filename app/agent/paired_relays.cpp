/*
 * Keeps the relays this device has paired with as a JSON array in one file, and each relay's key
 * in a secret store under this device's ID on that relay. No copy is cached in memory: every query
 * rereads the file, and every change rereads it, edits the entries and writes the whole array back
 * through an atomic file write. Keys are saved before the entry that needs them and removed only
 * after the list no longer names them. version() fingerprints the file so that a caller can notice
 * a rewrite without parsing it.
 */
#include "app/agent/paired_relays.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/paths.hpp"
#include "protocol/json_value.hpp"

namespace kestrel::agent {
namespace {

// The list and the secrets live in the same-named subdirectory under two different bases, the
// config home and the data home.
std::string clientDirectory(const std::string& base) { return base + "/kestrel-agent"; }

// pairedAt is stored as a number of seconds since the reference date, and the device ID as its
// UUID string; fromJSON reads back the same four keys.
nlohmann::json toJSON(const PairedRelay& relay) {
    return {{"relayName", relay.relayName},
            {"address", relay.address},
            {"deviceID", relay.deviceID.uuidString()},
            {"pairedAt", secondsSinceReferenceDate(relay.pairedAt)}};
}

PairedRelay fromJSON(const nlohmann::json& object) {
    // A number whose date cannot be represented gives none, and that is treated as corrupt data
    // rather than clamped.
    const auto pairedAt = dateFromReferenceSeconds(json::requiredNumber(object, "pairedAt"));
    if (!pairedAt)
        throw DecodingFailure(DecodingError::dataCorrupted, "pairedAt", "date out of range");
    // The values are given in the order PairedRelay declares its fields: name, address, device ID,
    // date.
    return {json::requiredString(object, "relayName"), json::requiredString(object, "address"),
            json::requiredUUID(object, "deviceID"), *pairedAt};
}

}  // namespace

// ownedSecrets_ is declared before secrets_, so it already exists when secrets_ takes its raw
// pointer.
PairedRelays::PairedRelays()
    : listPath_(clientDirectory(configHome()) + "/relays.json"),
      ownedSecrets_(
          std::make_unique<FileSecretStore>(clientDirectory(dataHome()) + "/secrets.json")),
      secrets_(ownedSecrets_.get()) {}

// Borrows the caller's store, which must outlive this object; ownedSecrets_ stays empty.
PairedRelays::PairedRelays(std::string listPath, SecretStore& secrets)
    : listPath_(std::move(listPath)), secrets_(&secrets) {}

std::vector<PairedRelay> PairedRelays::list() const {
    // No file means nothing has been paired yet, so the list is empty, whereas a file that exists
    // but does not parse throws.
    const std::optional<Bytes> text = readFile(listPath_);
    if (!text) return {};
    const nlohmann::json array = json::parse(*text);
    // One malformed entry fails the whole list; entries are never skipped.
    if (!array.is_array()) throw std::runtime_error(listPath_ + " is not a list of relays");
    std::vector<PairedRelay> relays;
    for (const nlohmann::json& entry : array) {
        if (!entry.is_object())
            throw std::runtime_error(listPath_ + " holds an entry that is not an object");
        relays.push_back(fromJSON(entry));
    }
    return relays;
}

// Always writes the full array, even "[]" when nothing is left, after making sure the private
// directory exists.
void PairedRelays::write(const std::vector<PairedRelay>& relays) const {
    nlohmann::json array = nlohmann::json::array();
    for (const PairedRelay& relay : relays) array.push_back(toJSON(relay));
    ensurePrivateDirectory(parentDirectory(listPath_));
    writeFileAtomically(listPath_, asBytes(array.dump(2) + "\n"));
}

void PairedRelays::add(const PairedRelay& relay, const SymmetricKey& key,
                       const std::vector<UUID>& replaced) {
    // The list is read first, so a corrupt file throws before any key is saved.
    std::vector<PairedRelay> relays = list();
    // The key goes in before the list names the relay, so a written entry always has its key to
    // load.
    secrets_->saveWithLabel(keyService, relay.deviceID.uuidString(), key.bytes(),
                            "Kestrel agent: key for relay \u201C" + relay.relayName + "\u201D");
    std::erase_if(relays, [&](const PairedRelay& old) {
        return std::find(replaced.begin(), replaced.end(), old.deviceID) != replaced.end();
    });
    // Appending keeps the newest pairing last, which find() and successor() depend on.
    relays.push_back(relay);
    write(relays);
    // The old keys go only after the new list is written, so a failed write leaves every listed
    // entry with its key.
    for (const UUID& old : replaced) secrets_->remove(keyService, old.uuidString());
}

// An unknown ID leaves the entries as they were; the list is still rewritten and the key removal
// is still attempted.
void PairedRelays::remove(const UUID& deviceID) {
    std::vector<PairedRelay> relays = list();
    std::erase_if(relays, [&](const PairedRelay& relay) { return relay.deviceID == deviceID; });
    write(relays);
    secrets_->remove(keyService, deviceID.uuidString());
}

// Every entry with this ID gets the new address; the rest are written back unchanged.
void PairedRelays::updateAddress(const UUID& deviceID, const std::string& address) {
    std::vector<PairedRelay> relays = list();
    for (PairedRelay& relay : relays)
        if (relay.deviceID == deviceID) relay.address = address;
    write(relays);
}

SymmetricKey PairedRelays::key(const UUID& deviceID) const {
    std::optional<SymmetricKey> key = secrets_->load(keyService, deviceID.uuidString());
    if (!key)
        throw std::runtime_error("the key for device " + deviceID.uuidString() +
                                 " is missing; pair again");
    return std::move(*key);
}

// Text that parses as a UUID matches only by device ID, never by name; any other text matches a
// relay's name or its stored address. For example, two relays both named "Desk" give "2 paired
// relays are called …".
PairedRelay PairedRelays::find(const std::optional<std::string>& nameOrID) const {
    const std::vector<PairedRelay> relays = list();
    if (relays.empty()) throw std::runtime_error("no relay is paired yet (kestrel-agent pair)");
    if (!nameOrID) return relays.back();
    const std::optional<UUID> id = UUID::fromString(*nameOrID);
    std::vector<PairedRelay> matches;
    std::copy_if(relays.begin(), relays.end(), std::back_inserter(matches),
                 [&](const PairedRelay& relay) {
                     return id ? relay.deviceID == *id
                               : relay.relayName == *nameOrID || relay.address == *nameOrID;
                 });
    if (matches.empty())
        throw std::runtime_error("no paired relay is called \u201C" + *nameOrID +
                                 "\u201D (see kestrel-agent list)");
    if (matches.size() > 1) {
        throw std::runtime_error(std::to_string(matches.size()) +
                                 " paired relays are called \u201C" + *nameOrID +
                                 "\u201D; name one by its device ID (see kestrel-agent list)");
    }
    return matches.front();
}

// Looks by device ID first; only when that entry is gone does it fall back to the newest entry
// with the same name or address, searching from the end of the list.
std::optional<PairedRelay> PairedRelays::successor(const PairedRelay& current) const {
    const std::vector<PairedRelay> relays = list();
    const auto own = std::find_if(relays.begin(), relays.end(), [&](const PairedRelay& relay) {
        return relay.deviceID == current.deviceID;
    });
    if (own != relays.end()) return *own;
    // Pairing appends, so the last match is the newest.
    const auto replacement =
        std::find_if(relays.rbegin(), relays.rend(), [&](const PairedRelay& relay) {
            return relay.relayName == current.relayName || relay.address == current.address;
        });
    if (replacement == relays.rend()) return std::nullopt;
    return *replacement;
}

// stat follows symlinks. A missing file gives none; any other stat error is thrown with the path.
// An atomic write gives the file a new inode, so the fingerprint changes even when size and time
// match.
std::optional<PairedRelays::Version> PairedRelays::version() const {
    struct stat status {};
    if (::stat(listPath_.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), listPath_);
    }
    return Version{status.st_dev, status.st_ino, status.st_size,
                   static_cast<std::int64_t>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec};
}

}  // namespace kestrel::agent
