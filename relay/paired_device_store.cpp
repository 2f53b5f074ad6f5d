#include "relay/paired_device_store.hpp"

#include <algorithm>

#include "protocol/json_value.hpp"
#include "relay/display_name.hpp"

namespace kestrel {

PairedDeviceStore::PairedDeviceStore(SecretStore& secrets, SettingsStore& settings,
                                     std::string service, std::string metadataKey)
    : secrets_(secrets),
      settings_(settings),
      service_(std::move(service)),
      metadataKey_(std::move(metadataKey)),
      keysToDeleteKey_(metadataKey_ + "KeysToDelete"),
      unconfirmedKey_(metadataKey_ + "Unconfirmed"),
      settingsKey_(metadataKey_ + "Settings") {}

void PairedDeviceStore::load() {
    loadKeysToDelete();
    loadUnconfirmed();
    loadSettings();
    const std::optional<nlohmann::json> stored = settings_.value(metadataKey_);
    if (!stored) return;
    std::vector<DeviceMetadata> list;
    try {
        list = decodeDeviceMetadata(*stored);
    } catch (const DecodingFailure& failure) {
        unreadableMetadata_ = *stored;
        warning_ = "the paired-device list in the settings could not be read (" +
                   std::string(failure.what()) + "); it is kept under \u201C" + metadataKey_ +
                   "Unreadable\u201D at the next change";
        return;
    }
    std::vector<Entry> loaded;
    for (DeviceMetadata& metadata : list) {
        if (keysToDelete_.contains(metadata.deviceID)) continue;  // revoked
        const std::optional<Date> lastUsedAt = metadata.lastUsedAt;
        Entry entry{std::move(metadata), std::nullopt, {}, lastUsedAt};
        try {
            entry.key = secrets_.load(service_, entry.metadata.deviceID.uuidString());
            if (!entry.key) continue;  // the store says the key is gone: the device is unpaired
        } catch (const std::system_error& error) {
            entry.unavailableReason = error.what();
        }
        // Lists stored before names were kept apart may show two devices alike: the later one
        // is shown suffixed, and stored so at the next write.
        std::vector<std::string> taken = reservedNames_;
        for (const Entry& earlier : loaded) taken.push_back(earlier.metadata.displayName);
        entry.metadata.displayName = uniqueDisplayName(entry.metadata.displayName, taken);
        loaded.push_back(std::move(entry));
    }
    entries_ = std::move(loaded);
    notify();
}

std::vector<PairedDevice> PairedDeviceStore::devices() const {
    std::vector<PairedDevice> result;
    for (const Entry& entry : entries_) {
        if (!entry.key) continue;
        const DeviceMetadata& m = entry.metadata;
        result.emplace_back(m.deviceID, m.displayName, *entry.key, m.pairedAt, m.lastUsedAt);
    }
    return result;
}

std::vector<PairedDeviceStore::UnavailableDevice> PairedDeviceStore::unavailableDevices() const {
    std::vector<UnavailableDevice> result;
    for (const Entry& entry : entries_) {
        if (!entry.key) result.push_back({entry.metadata, entry.unavailableReason});
    }
    return result;
}

std::vector<DeviceMetadata> PairedDeviceStore::metadata() const {
    std::vector<DeviceMetadata> result;
    for (const Entry& entry : entries_) result.push_back(entry.metadata);
    return result;
}

std::string PairedDeviceStore::shownName(const PairedDevice& device) const {
    std::vector<std::string> taken = reservedNames_;
    for (const Entry& entry : entries_) {
        if (entry.metadata.deviceID != device.deviceID) taken.push_back(entry.metadata.displayName);
    }
    for (const auto& [id, entry] : unconfirmed_) {
        if (id != device.deviceID) taken.push_back(entry.metadata.displayName);
    }
    return uniqueDisplayName(device.displayName, taken);
}

std::vector<PairedDeviceStore::Entry>::iterator PairedDeviceStore::find(const UUID& deviceID) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.metadata.deviceID == deviceID; });
}

std::optional<PairedDevice> PairedDeviceStore::device(const UUID& deviceID) {
    const auto entry = find(deviceID);
    if (entry == entries_.end()) return std::nullopt;
    if (!entry->key) {
        try {
            entry->key = secrets_.load(service_, deviceID.uuidString());
        } catch (const std::system_error& error) {
            entry->unavailableReason = error.what();
            return std::nullopt;
        }
        if (!entry->key) {
            entries_.erase(entry);
            try {
                persistMetadata();
            } catch (const std::system_error&) {
                // Written again with the next change; the device is gone either way.
            }
            notify();
            return std::nullopt;
        }
        entry->unavailableReason.clear();
        notify();
    }
    const DeviceMetadata& m = entry->metadata;
    return PairedDevice(m.deviceID, m.displayName, *entry->key, m.pairedAt, m.lastUsedAt);
}

void PairedDeviceStore::add(const PairedDevice& device, std::vector<PairingEvidence> heldFor) {
    const std::string account = device.deviceID.uuidString();
    const std::string name = shownName(device);
    keepKey(device.deviceID);
    secrets_.saveWithLabel(service_, account, device.pskData.bytes(), keyLabel(name));
    std::vector<Entry> previous = entries_;
    std::erase_if(entries_,
                  [&](const Entry& entry) { return entry.metadata.deviceID == device.deviceID; });
    const bool held = !heldFor.empty();
    entries_.push_back(
        {{device.deviceID, name, device.pairedAt, device.lastUsedAt, held, std::move(heldFor)},
         device.pskData,
         {},
         std::nullopt});
    try {
        persistMetadata();
    } catch (const std::system_error&) {
        // Without its metadata the device would vanish at the next start: undo the pairing.
        entries_ = std::move(previous);
        try {
            secrets_.remove(service_, account);
        } catch (const std::system_error&) {
            // A key without metadata is never loaded; the pairing failed either way, and its
            // own error is the one to report.
        }
        throw;
    }
    notify();
    wrote();
}

void PairedDeviceStore::addUnconfirmed(const PairedDevice& device) {
    const std::string account = device.deviceID.uuidString();
    const std::string name = shownName(device);
    // The ID first: a key is never stored without a record that lets a later load delete it.
    std::set<UUID> ids = storedUnconfirmed_;
    ids.insert(device.deviceID);
    persistUnconfirmed(ids);
    try {
        keepKey(device.deviceID);
        secrets_.saveWithLabel(service_, account, device.pskData.bytes(), keyLabel(name));
    } catch (const std::system_error&) {
        pruneUnconfirmedIfPossible();
        throw;
    }
    unconfirmed_.insert_or_assign(
        device.deviceID,
        Entry{{device.deviceID, name, device.pairedAt, device.lastUsedAt, false, {}},
              device.pskData,
              {},
              std::nullopt});
    wrote();
}

bool PairedDeviceStore::confirm(const UUID& deviceID, std::vector<PairingEvidence> heldFor) {
    auto waiting = unconfirmed_.extract(deviceID);
    if (waiting.empty()) return false;
    Entry entry = std::move(waiting.mapped());
    entry.metadata.held = !heldFor.empty();
    entry.metadata.evidence = std::move(heldFor);
    std::erase_if(entries_,
                  [&](const Entry& other) { return other.metadata.deviceID == deviceID; });
    entries_.push_back(std::move(entry));
    try {
        persistMetadata();
    } catch (const std::system_error&) {
        // The device holds its key and believes itself paired: it is served, and the list is
        // written again with the next write that succeeds.
        confirmationsNotSaved_.insert(deviceID);
        notify();
        throw;
    }
    notify();
    wrote();
    return true;
}

void PairedDeviceStore::discardUnconfirmed(const UUID& deviceID) noexcept {
    if (unconfirmed_.erase(deviceID) == 0) return;
    // Unless its key is gone or listed for deletion, the stored ID stays for the next load.
    bool settled = deleteKey(deviceID);
    if (!settled) {
        try {
            persistKeysToDelete();
            settled = true;
        } catch (const std::system_error&) {
            keysToDelete_.erase(deviceID);
        }
    }
    if (settled) pruneUnconfirmedIfPossible();
}

void PairedDeviceStore::remove(const UUID& deviceID) {
    const auto entry = find(deviceID);
    if (entry != entries_.end()) {
        unsavedRevokes_.insert_or_assign(deviceID, UnsavedRevoke{entry->metadata, {}, false});
        entries_.erase(entry);
        confirmationsNotSaved_.erase(deviceID);
        holdsNotSaved_.erase(deviceID);
        // Its settings go with it; the stored ones at the next write of the settings.
        deviceSettings_.erase(deviceID);
        notify();
    } else if (!unsavedRevokes_.contains(deviceID)) {
        return;
    }
    saveRevoke(deviceID);
    wrote();
}

void PairedDeviceStore::saveRevoke(const UUID& deviceID) {
    std::optional<std::system_error> failure;
    const bool wasListed = keysToDelete_.contains(deviceID);
    // A deletion is tried first: a keyring needs no new space for it and the key file shrinks,
    // so on a full disk it is the write most likely to succeed, and it alone makes the revoke
    // stick.
    bool stuck = false;
    try {
        secrets_.remove(service_, deviceID.uuidString());
        keysToDelete_.erase(deviceID);
        stuck = true;
    } catch (const std::system_error& error) {
        keysToDelete_[deviceID] = error.what();
        failure = error;
    }
    if (!stuck) {
        if (wasListed) {
            stuck = true;
        } else {
            try {
                persistKeysToDelete();
                stuck = true;
            } catch (const std::system_error& error) {
                keysToDelete_.erase(deviceID);
                failure = error;
            }
        }
    }
    bool unlisted = false;
    try {
        persistMetadata();
        unlisted = true;
    } catch (const std::system_error&) {
        // With the revoke recorded, load leaves the device out, and the next write drops it.
    }
    if (stuck && wasListed && !keysToDelete_.contains(deviceID)) persistKeysToDeleteIfPossible();
    const std::optional<nlohmann::json> storedSettings = settings_.value(settingsKey_);
    if (storedSettings && storedSettings->is_object() &&
        storedSettings->contains(deviceID.uuidString())) {
        try {
            persistSettings();
        } catch (const std::system_error&) {
            // Left in the file until the next write of the settings, which keeps only the
            // paired devices'; until then they would apply only if it paired again under its ID.
        }
    }
    if (stuck) {
        unsavedRevokes_.erase(deviceID);
        notify();
        return;
    }
    UnsavedRevoke& unsaved = unsavedRevokes_.at(deviceID);
    unsaved.reason = failure->what();
    unsaved.keptOutAfterRestart = unsaved.keptOutAfterRestart || unlisted;
    notify();
    throw *failure;
}

bool PairedDeviceStore::retryUnsavedWrites() noexcept {
    if (retrying_) return !hasUnsavedWrites();
    retrying_ = true;
    if (!confirmationsNotSaved_.empty() || !holdsNotSaved_.empty()) {
        try {
            persistMetadata();  // clears both
        } catch (const std::system_error&) {
        }
    }
    std::vector<UUID> revokes;
    for (const auto& [deviceID, unsaved] : unsavedRevokes_) revokes.push_back(deviceID);
    for (const UUID& deviceID : revokes) {
        try {
            saveRevoke(deviceID);
        } catch (const std::exception&) {
            // Kept for the next try, with the reason.
        }
    }
    retrying_ = false;
    return !hasUnsavedWrites();
}

void PairedDeviceStore::wrote() noexcept {
    if (hasUnsavedWrites()) retryUnsavedWrites();
}

bool PairedDeviceStore::isHeld(const UUID& deviceID) const {
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& candidate) {
        return candidate.metadata.deviceID == deviceID;
    });
    return entry != entries_.end() && entry->metadata.held;
}

void PairedDeviceStore::addEvidence(const UUID& deviceID, const PairingEvidence& evidence,
                                    bool hold) {
    const auto entry = find(deviceID);
    if (entry == entries_.end()) return;
    std::vector<PairingEvidence>& records = entry->metadata.evidence;
    const auto summed = std::find_if(records.begin(), records.end(), [&](const auto& record) {
        return record.kind == PairingEvidenceKind::afterUse && evidence.kind == record.kind;
    });
    if (summed != records.end()) {
        *summed = evidence;
    } else {
        records.push_back(evidence);
    }
    entry->metadata.held = entry->metadata.held || hold;
    try {
        persistMetadata();
    } catch (const std::system_error&) {
        holdsNotSaved_.insert(deviceID);
        notify();
        throw;
    }
    notify();
    wrote();
}

bool PairedDeviceStore::approve(const UUID& deviceID) {
    const auto entry = find(deviceID);
    if (entry == entries_.end()) return false;
    const DeviceMetadata before = entry->metadata;
    entry->metadata.held = false;
    entry->metadata.evidence.clear();
    try {
        persistMetadata();
    } catch (const std::system_error&) {
        // Approved only once it is stored, or a restart would hold it again unannounced.
        entry->metadata = before;
        throw;
    }
    notify();
    wrote();
    return true;
}

void PairedDeviceStore::touch(const UUID& deviceID, Date date) {
    const auto entry = find(deviceID);
    if (entry == entries_.end()) return;
    entry->metadata.lastUsedAt = date;
    const auto stored = entry->storedLastUsedAt;
    // Also when the clock was set back: the stored time must not stay ahead of the real one.
    if (!stored || date < *stored || date - *stored >= lastUsedStoreInterval) {
        try {
            persistMetadata();
            wrote();
        } catch (const std::system_error&) {
            // The time is current in memory; the next write stores it, and a lost one is only
            // a device's last use shown a little early.
        }
    }
    notify();
}

DeviceSettings PairedDeviceStore::settings(const UUID& deviceID) const {
    if (unreadableSettings_) return {DeviceSettings::Approval::ask, std::nullopt};
    const auto found = deviceSettings_.find(deviceID);
    return found != deviceSettings_.end() ? found->second : DeviceSettings{};
}

bool PairedDeviceStore::setSettings(const UUID& deviceID, DeviceSettings settings) {
    if (find(deviceID) == entries_.end()) return false;
    const std::map<UUID, DeviceSettings> before = deviceSettings_;
    if (settings == DeviceSettings{})
        deviceSettings_.erase(deviceID);
    else
        deviceSettings_[deviceID] = std::move(settings);
    try {
        persistSettings();
    } catch (const std::system_error&) {
        deviceSettings_ = before;
        throw;
    }
    notify();
    wrote();
    return true;
}

void PairedDeviceStore::loadSettings() {
    const std::optional<nlohmann::json> stored = settings_.value(settingsKey_);
    if (!stored) return;
    try {
        deviceSettings_ = decodeDeviceSettings(*stored);
    } catch (const DecodingFailure& failure) {
        unreadableSettings_ = *stored;
        std::string warning = "the devices' settings could not be read (" +
                              std::string(failure.what()) +
                              "); every device asks before signing until one is set again, and "
                              "they are kept under \u201C" +
                              settingsKey_ + "Unreadable\u201D";
        warning_ = warning_ ? *warning_ + "; " + warning : warning;
    }
}

void PairedDeviceStore::persistSettings() {
    if (unreadableSettings_) {
        settings_.setValue(settingsKey_ + "Unreadable", *unreadableSettings_);
        unreadableSettings_.reset();
    }
    // Only the devices still paired: a revoked device's settings must not return with its ID.
    std::erase_if(deviceSettings_,
                  [&](const auto& entry) { return find(entry.first) == entries_.end(); });
    settings_.setValue(settingsKey_, encodeDeviceSettings(deviceSettings_));
}

void PairedDeviceStore::loadKeysToDelete() {
    const std::optional<nlohmann::json> stored = settings_.value(keysToDeleteKey_);
    if (!stored || !stored->is_array()) return;
    for (const nlohmann::json& text : *stored) {
        if (!text.is_string()) continue;
        if (const auto deviceID = UUID::fromString(text.get<std::string>())) {
            keysToDelete_.try_emplace(*deviceID);
        }
    }
    bool deletedAny = false;
    for (auto next = keysToDelete_.begin(); next != keysToDelete_.end();) {
        const UUID deviceID = (next++)->first;
        deletedAny = deleteKey(deviceID) || deletedAny;
    }
    if (deletedAny) persistKeysToDeleteIfPossible();
}

void PairedDeviceStore::keepKey(const UUID& deviceID) {
    const auto pending = keysToDelete_.find(deviceID);
    if (pending == keysToDelete_.end()) return;
    std::string reason = std::move(pending->second);
    keysToDelete_.erase(pending);
    try {
        persistKeysToDelete();
    } catch (const std::system_error&) {
        keysToDelete_.emplace(deviceID, std::move(reason));
        throw;
    }
}

bool PairedDeviceStore::deleteKey(const UUID& deviceID) {
    try {
        secrets_.remove(service_, deviceID.uuidString());
    } catch (const std::system_error& error) {
        keysToDelete_[deviceID] = error.what();
        return false;
    }
    keysToDelete_.erase(deviceID);
    return true;
}

void PairedDeviceStore::persistKeysToDelete() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [deviceID, reason] : keysToDelete_) list.push_back(deviceID.uuidString());
    settings_.setValue(keysToDeleteKey_, std::move(list));
}

void PairedDeviceStore::persistKeysToDeleteIfPossible() noexcept {
    try {
        persistKeysToDelete();
    } catch (const std::exception&) {
        // The stored list keeps a key already deleted; deleting it again later is harmless.
    }
}

void PairedDeviceStore::persistMetadata() {
    if (unreadableMetadata_) {
        settings_.setValue(metadataKey_ + "Unreadable", *unreadableMetadata_);
        unreadableMetadata_.reset();
    }
    settings_.setValue(metadataKey_, encodeDeviceMetadata(metadata()));
    for (Entry& entry : entries_) entry.storedLastUsedAt = entry.metadata.lastUsedAt;
    confirmationsNotSaved_.clear();
    holdsNotSaved_.clear();
    // A device in the stored list is confirmed: its ID need not wait among the unconfirmed.
    if (storedUnconfirmed_.size() != unconfirmed_.size()) pruneUnconfirmedIfPossible();
}

void PairedDeviceStore::loadUnconfirmed() {
    const std::optional<nlohmann::json> stored = settings_.value(unconfirmedKey_);
    if (!stored || !stored->is_array()) return;
    for (const nlohmann::json& text : *stored) {
        if (!text.is_string()) continue;
        if (const auto deviceID = UUID::fromString(text.get<std::string>()))
            storedUnconfirmed_.insert(*deviceID);
    }
    // A device listed in the metadata as well had confirmed; the relay stopped before it
    // could take the ID off this list.
    std::set<UUID> listed;
    if (const std::optional<nlohmann::json> metadata = settings_.value(metadataKey_)) {
        try {
            for (const DeviceMetadata& device : decodeDeviceMetadata(*metadata))
                listed.insert(device.deviceID);
        } catch (const DecodingFailure&) {
            // Nothing is deleted on the word of a list that cannot be read.
            return;
        }
    }
    // The others were given a key that they never acknowledged: they do not count themselves
    // paired, and nothing must connect with that key.
    bool settled = true;
    bool listedForDeletion = false;
    for (const UUID& deviceID : storedUnconfirmed_) {
        if (listed.contains(deviceID) || deleteKey(deviceID)) continue;
        listedForDeletion = true;
    }
    if (listedForDeletion) {
        try {
            persistKeysToDelete();
        } catch (const std::system_error&) {
            settled = false;  // the IDs stay here until their keys are gone or listed
        }
    }
    if (settled) pruneUnconfirmedIfPossible();
}

void PairedDeviceStore::persistUnconfirmed(const std::set<UUID>& ids) {
    nlohmann::json list = nlohmann::json::array();
    for (const UUID& deviceID : ids) list.push_back(deviceID.uuidString());
    settings_.setValue(unconfirmedKey_, std::move(list));
    storedUnconfirmed_ = ids;
}

void PairedDeviceStore::pruneUnconfirmedIfPossible() noexcept {
    std::set<UUID> waiting;
    for (const auto& [deviceID, entry] : unconfirmed_) waiting.insert(deviceID);
    if (waiting == storedUnconfirmed_) return;
    try {
        persistUnconfirmed(waiting);
    } catch (const std::exception&) {
        // A stale ID is settled at the next load: its device is listed, or its key deleted.
    }
}

void PairedDeviceStore::notify() const {
    if (changed_) changed_();
}

}  // namespace kestrel
