#include "app/relay/secret_store_choice.hpp"

#include <optional>
#include <stdexcept>

#include "platform/file_secret_store.hpp"
#include "platform/secret_service_store.hpp"
#include "relay/paired_device_store.hpp"

namespace kestrel::cli {
namespace {

constexpr std::string_view kindKey = "secretStore";
constexpr std::string_view chosenByKey = "secretStoreChosenBy";
constexpr std::string_view wantedKey = "secretStoreWanted";
constexpr std::string_view moveKey = "secretStoreMove";
constexpr std::string_view toEmptyKey = "secretStoreToEmpty";

std::optional<std::string> text(const SettingsStore& settings, std::string_view key) {
    const auto value = settings.value(key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// The devices whose keys move: every device in the stored list, with its name for the label.
std::vector<DeviceMetadata> devicesToMove(const SettingsStore& settings) {
    const auto stored = settings.value("pairedDeviceMetadata");
    if (!stored) return {};
    try {
        return decodeDeviceMetadata(*stored);
    } catch (const std::exception&) {
        // The relay warns about the list itself; without it no key can be matched to a device.
        return {};
    }
}

// Copies every key and reads each back; the number copied. Throws on the first failure, with
// nothing deleted anywhere.
int copyKeys(SecretStore& from, SecretStore& to, const std::vector<DeviceMetadata>& devices,
             std::string_view service) {
    int copied = 0;
    for (const DeviceMetadata& device : devices) {
        const std::string account = device.deviceID.uuidString();
        const std::optional<SymmetricKey> key = from.load(service, account);
        if (!key) continue;
        to.saveWithLabel(service, account, key->bytes(),
                         PairedDeviceStore::keyLabel(device.displayName));
        const std::optional<SymmetricKey> copy = to.load(service, account);
        if (!copy || !(*copy == *key)) {
            throw std::runtime_error("the key of \u201C" + device.displayName +
                                     "\u201D did not read back the same from " +
                                     storeName(to.kind()));
        }
        ++copied;
    }
    return copied;
}

// Deletes the old copies; a refusal leaves the marker for the next start.
void emptyOldStore(SettingsStore& settings, SecretStore& old,
                   const std::vector<DeviceMetadata>& devices, std::string_view service,
                   SecretStoreChoice& choice) {
    try {
        for (const DeviceMetadata& device : devices)
            old.remove(service, device.deviceID.uuidString());
        settings.setValue(toEmptyKey, nullptr);
    } catch (const std::system_error& error) {
        choice.warnings.push_back("the old copies of the device keys in " + storeName(old.kind()) +
                                  " could not be deleted yet (" + error.what() +
                                  "); the next start tries again");
    }
}

// What the settings said about the store when the start began.
struct StoredChoice {
    std::optional<std::string> kind;  // none: no relay has stored a key yet
    std::string chosenBy;             // "user" or "auto"
    std::optional<std::string> wanted;
    std::vector<DeviceMetadata> devices;
};

StoredChoice readStoredChoice(const SettingsStore& settings) {
    return {text(settings, kindKey), text(settings, chosenByKey).value_or("auto"),
            text(settings, wantedKey), devicesToMove(settings)};
}

// A move that recorded its new store and then stopped: only the old copies are left to
// delete. One that stopped before is simply made again (its source is intact).
void resumeRecordedMove(SettingsStore& settings, const std::optional<std::string>& stored) {
    const auto pendingMove = settings.value(moveKey);
    if (pendingMove && pendingMove->is_object() && stored &&
        pendingMove->value("to", "") == *stored && pendingMove->value("from", "") != *stored) {
        settings.setValue(toEmptyKey, pendingMove->value("from", ""));
        settings.setValue(moveKey, nullptr);
    }
}

// Opens the stores of this start. The Secret Service that `auto` asked is handed out once
// rather than opened again; a second request for it opens another.
class StoreOpener {
public:
    explicit StoreOpener(const SecretStoreFactory& open) : open_(open) {}

    // The Secret Service, opened once for every question this start asks about it.
    const OpenedSecretStore& secretService() {
        if (!probed_) probed_ = open_("secret-service");
        return *probed_;
    }

    OpenedSecretStore open(const std::string& kind) {
        if (kind != "secret-service" || !probed_) return open_(kind);
        OpenedSecretStore probed = std::move(*probed_);
        probed_.reset();
        return probed;
    }

private:
    const SecretStoreFactory& open_;
    std::optional<OpenedSecretStore> probed_;
};

// Where the keys should be, and who says so.
struct Target {
    std::string kind;
    std::string chosenBy;
    // What kept `auto` from a Secret Service that answered; ready when nothing did.
    DefaultCollection keyringGap = DefaultCollection::ready;
};

Target chooseTarget(const std::string& requested, const StoredChoice& stored, StoreOpener& stores) {
    if (requested != "auto") return {requested, "user"};
    if (stored.wanted && *stored.wanted != "auto") return {*stored.wanted, "user"};
    if (stored.kind && (stored.chosenBy == "user" || *stored.kind == "secret-service") &&
        !stored.wanted)
        return {*stored.kind, stored.chosenBy};
    const OpenedSecretStore& keyring = stores.secretService();
    if (keyring.works) return {"secret-service", "auto"};
    return {"file", "auto", keyring.defaultCollection};
}

// Saving into a keyring without a default collection would ask the user to create one; the
// start stops instead, before any key moves.
void requireDefaultCollection(const std::string& requested, StoreOpener& stores) {
    if (stores.secretService().defaultCollection != DefaultCollection::missing) return;
    if (requested == "secret-service") {
        throw std::runtime_error(
            "--secret-store secret-service: the keyring has no default collection to keep device "
            "keys in; make one with a keyring manager such as Seahorse, or start with "
            "--secret-store auto (or file)");
    }
    throw std::runtime_error(
        "the Secret Service is the key store you chose, but the keyring has no default "
        "collection to keep device keys in; make one with a keyring manager such as Seahorse, or "
        "choose another with kestrel-relay config set secret-store auto (or file)");
}

// Why the keys stay in the file store although a Secret Service answered. A desktop without
// any keyring is no news; one whose keyring would ask the user first is.
std::optional<std::string> keyringGapWarning(DefaultCollection gap, const SecretStore& store) {
    const auto* file = dynamic_cast<const FileSecretStore*>(&store);
    const std::string place = "the file store" + (file ? " (" + file->path() + ")" : "");
    switch (gap) {
        case DefaultCollection::missing:
            return "the keyring has no default collection, so device keys are kept in " + place +
                   "; a start that finds one (a keyring manager such as Seahorse makes one) moves "
                   "them there";
        case DefaultCollection::locked:
            return "the keyring's default collection is locked, so device keys are kept in " +
                   place + "; a start that finds it unlocked moves them there";
        case DefaultCollection::ready:
        case DefaultCollection::unknown: break;
    }
    return std::nullopt;
}

// An earlier start stopped half-way through deleting the old copies.
void finishEmptying(SettingsStore& settings, StoreOpener& stores, const std::string& current,
                    const StoredChoice& stored, std::string_view service,
                    SecretStoreChoice& choice) {
    const auto toEmpty = text(settings, toEmptyKey);
    if (!toEmpty || *toEmpty == current) return;
    OpenedSecretStore old = stores.open(*toEmpty);
    emptyOldStore(settings, *old.store, stored.devices, service, choice);
}

// The keys stay where they are. A start that changes nothing writes nothing.
void keepStore(SettingsStore& settings, const StoredChoice& stored, const Target& target) {
    if (!stored.kind || stored.chosenBy != target.chosenBy) {
        settings.setValue(kindKey, target.kind);
        settings.setValue(chosenByKey, target.chosenBy);
    }
    if (stored.wanted) settings.setValue(wantedKey, nullptr);
    if (const auto move = settings.value(moveKey); move && move->is_object())
        settings.setValue(moveKey, nullptr);
}

// Copies the keys and records their new store; the note for the log. Throws, with the
// settings still naming `current`, when any step fails.
std::string copyAndRecord(SettingsStore& settings, SecretStore& from, SecretStore& to,
                          const std::string& current, const StoredChoice& stored,
                          const Target& target, std::string_view service) {
    settings.setValue(moveKey, {{"from", current}, {"to", target.kind}});
    const int copied = copyKeys(from, to, stored.devices, service);
    settings.setValue(toEmptyKey, current);
    settings.setValue(kindKey, target.kind);
    settings.setValue(chosenByKey, target.chosenBy);
    settings.setValue(moveKey, nullptr);
    if (stored.wanted) settings.setValue(wantedKey, nullptr);
    return "moved " + std::to_string(copied) + " device key" + (copied == 1 ? "" : "s") + " from " +
           storeName(current) + " to " + storeName(target.kind) +
           (target.chosenBy == "auto" ? " (it is available now)" : "");
}

// Moves the keys from `current` to the target; the store that holds them afterwards.
std::unique_ptr<SecretStore> moveKeys(SettingsStore& settings, StoreOpener& stores,
                                      const std::string& current, const StoredChoice& stored,
                                      const Target& target, std::string_view service,
                                      SecretStoreChoice& choice) {
    OpenedSecretStore from = stores.open(current);
    OpenedSecretStore to = stores.open(target.kind);
    try {
        choice.notes.push_back(
            copyAndRecord(settings, *from.store, *to.store, current, stored, target, service));
    } catch (const std::exception& error) {
        try {
            settings.setValue(moveKey, nullptr);
        } catch (const std::exception&) {
            // A marker whose new store was never recorded only means "try again": the next
            // start clears it or makes the move anew.
        }
        choice.warnings.push_back("the device keys stay in " + storeName(current) +
                                  ": moving them to " + storeName(target.kind) +
                                  " failed: " + error.what());
        return std::move(from.store);
    }
    emptyOldStore(settings, *from.store, stored.devices, service, choice);
    return std::move(to.store);
}

}  // namespace

std::string storeName(std::string_view kind) {
    return kind == "secret-service" ? "the Secret Service" : "the file store";
}

OpenedSecretStore openStoreOfKind(std::string_view kind) {
    if (kind == "file") return {std::make_unique<FileSecretStore>(), true, {}};
    if (kind == "secret-service") {
        auto store = std::make_unique<SecretServiceStore>();
        auto [works, reason] = store->works();
        const DefaultCollection defaultCollection = store->defaultCollection();
        return {std::move(store), works, std::move(reason), defaultCollection};
    }
    throw std::runtime_error("unknown secret store \u201C" + std::string(kind) +
                             "\u201D in the settings");
}

std::unique_ptr<SecretStore> openStoreNamedBy(const SettingsStore& settings,
                                              const SecretStoreFactory& open) {
    // Settings without a store were never used by a relay that stored a device key.
    return open(text(settings, kindKey).value_or("file")).store;
}

SecretStoreChoice chooseSecretStore(const std::string& requested, SettingsStore& settings,
                                    std::string_view service, const SecretStoreFactory& open) {
    const StoredChoice stored = readStoredChoice(settings);
    resumeRecordedMove(settings, stored.kind);
    StoreOpener stores(open);
    const Target target = chooseTarget(requested, stored, stores);
    if (target.kind == "secret-service" && target.chosenBy == "user")
        requireDefaultCollection(requested, stores);
    const std::string current = stored.kind.value_or(target.kind);
    SecretStoreChoice choice;
    finishEmptying(settings, stores, current, stored, service, choice);
    if (target.kind == current) {
        keepStore(settings, stored, target);
        choice.store = stores.open(target.kind).store;
    } else {
        choice.store = moveKeys(settings, stores, current, stored, target, service, choice);
    }
    if (choice.store->kind() == "file") {
        if (auto warning = keyringGapWarning(target.keyringGap, *choice.store))
            choice.warnings.push_back(std::move(*warning));
    }
    return choice;
}

}  // namespace kestrel::cli
