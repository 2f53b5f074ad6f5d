#pragma once

// The registry of paired devices. Each device's key lives in the secret store (one item per
// device: service, account = the device ID in upper-case text); the rest of what is known about
// it is metadata kept as one JSON array in the settings. Revoked devices whose keys are not yet
// deleted are listed in the settings too, so that the deletion survives a restart. Relay thread
// only.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.hpp"
#include "platform/settings_store.hpp"
#include "protocol/date.hpp"
#include "protocol/paired_device.hpp"
#include "protocol/uuid.hpp"
#include "relay/paired_device_codec.hpp"
#include "relay/pairing_evidence.hpp"

namespace kestrel {

class PairedDeviceStore {
public:
    // A device whose metadata is known but whose key the secret store could not give out
    // (locked keyring, unreadable file). It stays paired but cannot connect until its key can
    // be read again; every lookup of it retries.
    struct UnavailableDevice {
        DeviceMetadata metadata;
        std::string reason;
    };

    // A revoked device that is out of service (its sessions refused from then on) but whose
    // revoke could not be stored yet: neither its key could be deleted nor its ID recorded
    // among the keys to delete. Until then a restart brings it back, unless keptOutAfterRestart
    // (the device list was rewritten without it, so no load lists it, though its key stays).
    struct UnsavedRevoke {
        DeviceMetadata metadata;
        std::string reason;  // why the last try failed
        bool keptOutAfterRestart = false;
    };

    // The revoked devices whose keys are to be deleted are kept under metadataKey +
    // "KeysToDelete", as an array of device IDs; the devices' settings under metadataKey +
    // "Settings", apart from the metadata, whose form older relays read; the devices given a
    // key but not yet confirmed under metadataKey + "Unconfirmed", as an array of device IDs
    // (older relays ignore it, and never list such a device: it is not in the metadata).
    PairedDeviceStore(SecretStore& secrets, SettingsStore& settings, std::string service,
                      std::string metadataKey = "pairedDeviceMetadata");

    // First deletes the keys of devices that were given one but never confirmed it (the relay
    // stopped meanwhile), and of revoked devices that are still stored, keeping those the secret
    // store still refuses for the next load. Then joins the stored metadata with the keys,
    // leaving out revoked devices. A device whose key the store reports absent is unpaired (its
    // metadata goes at the next write); any other failure keeps it, unavailable.
    void load();

    // The devices that can connect, in pairing order.
    std::vector<PairedDevice> devices() const;
    std::vector<UnavailableDevice> unavailableDevices() const;
    // Every device, available or not, in pairing order.
    std::vector<DeviceMetadata> metadata() const;

    // The device that may connect under this ID. An unavailable device's key is read again.
    std::optional<PairedDevice> device(const UUID& deviceID);

    // Names no device is shown under (the relay's own), so that a device and the relay never
    // look alike. Set before load.
    void setReservedNames(std::vector<std::string> names) { reservedNames_ = std::move(names); }

    // Saves the key, then the metadata (replacing any device with the same ID, and moving it to
    // the end). Throws std::system_error when either cannot be stored; the device is then not
    // added. With evidence, the device is stored held. A device whose name another device (or a
    // reserved name) already shows is stored under a suffixed one ("Laptop (2)"), as in
    // addUnconfirmed; the name the device sent stays what its pairing used.
    void add(const PairedDevice& device, std::vector<PairingEvidence> heldFor = {});
    // Whether the device is held (false for an unknown device).
    bool isHeld(const UUID& deviceID) const;
    // Records evidence against a paired device, and holds it when hold is set. A record of
    // tries after use replaces the device's earlier one (each sums up every try so far). In
    // memory at once, whatever storage says: holding a device is the safe side. A failure to
    // persist it is thrown and the device kept in holdsNotSaved() until a write succeeds (it
    // is retried as the other unsaved writes): a restart before that forgets the evidence.
    void addEvidence(const UUID& deviceID, const PairingEvidence& evidence, bool hold);
    // Lets a held device use the agent and forgets the evidence against it. False for an
    // unknown device. Throws std::system_error when storage fails; the device then stays held.
    bool approve(const UUID& deviceID);
    // Records a device about to be sent its key, before the key leaves the relay: its ID among
    // the unconfirmed, then its key. It is neither listed nor served until confirmed. Throws
    // std::system_error when either cannot be stored; nothing is kept then.
    void addUnconfirmed(const PairedDevice& device);
    // The device acknowledged its key: it joins the device list (held, with evidence). Throws
    // std::system_error when the list cannot be written; the device is paired and served all
    // the same, and the write is retried (confirmationsNotSaved()), but a restart before it
    // succeeds drops the device as never confirmed. False when no such device waits.
    bool confirm(const UUID& deviceID, std::vector<PairingEvidence> heldFor = {});
    // The device never acknowledged its key: the key is deleted and the record dropped (what
    // cannot be deleted now goes at the next load).
    void discardUnconfirmed(const UUID& deviceID) noexcept;

    // Takes the device out of service at once, then stores the revoke: first deletes its key
    // (which needs no new space in a keyring, and shrinks the key file), else records its ID
    // among the keys to delete; then rewrites the metadata. Either of the first two makes it
    // stick: no later load lists the device. A key the secret store refuses to delete is kept in
    // keysAwaitingDeletion() and deleted at a later load; that is no failure of the revoke.
    // When neither can be stored, the device stays out of service and is kept in
    // unsavedRevokes(), retried after every later write that succeeds and by
    // retryUnsavedWrites(); std::system_error is thrown. Revoking such a device again retries.
    // An unknown device is ignored.
    void remove(const UUID& deviceID);
    const std::map<UUID, UnsavedRevoke>& unsavedRevokes() const noexcept { return unsavedRevokes_; }
    // Paired devices whose confirmation is not stored yet (see confirm).
    const std::set<UUID>& confirmationsNotSaved() const noexcept { return confirmationsNotSaved_; }
    // Devices whose evidence (and hold) is not stored yet (see addEvidence).
    const std::set<UUID>& holdsNotSaved() const noexcept { return holdsNotSaved_; }
    // Tries again to store what could not be stored (revokes, confirmations). True when
    // nothing is left unsaved. Also run after every write of this store that succeeds.
    bool retryUnsavedWrites() noexcept;
    bool hasUnsavedWrites() const noexcept {
        return !unsavedRevokes_.empty() || !confirmationsNotSaved_.empty() ||
               !holdsNotSaved_.empty();
    }
    // The device's settings; the defaults for an unknown device. While the stored settings
    // cannot be read, every device asks before signing (see warning()): a choice the user made
    // to restrict a device must not be lost to a damaged file.
    DeviceSettings settings(const UUID& deviceID) const;
    // Stores the device's settings. False for an unknown device; throws std::system_error when
    // storage fails, and the settings are then unchanged. A device paired again under its ID
    // keeps them; a revoked device's go with it.
    bool setSettings(const UUID& deviceID, DeviceSettings settings);

    // Records a connection. The time is current in memory at once; it is written to the
    // settings when it is a device's first use, or at most once per lastUsedStoreInterval, since
    // rewriting and syncing the whole list for every connection costs more than the handshake.
    // A failure to persist it is not worth failing the connection for.
    void touch(const UUID& deviceID, Date date);
    static constexpr std::chrono::seconds lastUsedStoreInterval{60};

    // Revoked devices whose keys are still stored, each with the secret store's reason for
    // refusing the deletion (empty while it has not been tried).
    const std::map<UUID, std::string>& keysAwaitingDeletion() const noexcept {
        return keysToDelete_;
    }

    // Set when the stored metadata could not be read at load (it is kept aside at the first
    // write under metadataKey + "Unreadable", never silently overwritten).
    const std::optional<std::string>& warning() const noexcept { return warning_; }

    // Called after every change of the device list.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

    const std::string& service() const noexcept { return service_; }
    // How a device's key is labelled where the user can see it (a keyring manager).
    static std::string keyLabel(const std::string& displayName) {
        return "Kestrel relay: key of device \u201C" + displayName + "\u201D";
    }

private:
    struct Entry {
        DeviceMetadata metadata;
        std::optional<SymmetricKey> key;  // none while unavailable
        std::string unavailableReason;
        std::optional<Date> storedLastUsedAt;  // as last written to the settings
    };

    std::vector<Entry>::iterator find(const UUID& deviceID);
    // The name the device is shown under: see add.
    std::string shownName(const PairedDevice& device) const;
    void loadKeysToDelete();
    void loadUnconfirmed();
    // Stores the revoke of a device already out of service; throws when it could not.
    void saveRevoke(const UUID& deviceID);
    void persistUnconfirmed(const std::set<UUID>& ids);
    // The stored list of unconfirmed IDs keeps only those still waiting; best effort.
    void pruneUnconfirmedIfPossible() noexcept;
    // After a write of this store succeeded: retries what could not be stored before.
    void wrote() noexcept;
    // A revoked device paired again under its old ID: its new key must survive the next load.
    void keepKey(const UUID& deviceID);
    // Deletes the key; true when it is gone. A refusal is kept as the reason in keysToDelete_.
    bool deleteKey(const UUID& deviceID);
    void persistMetadata();
    void loadSettings();
    void persistSettings();
    void persistKeysToDelete();
    // Writes the list after it shrank: a failure only means deleting an absent key again later.
    void persistKeysToDeleteIfPossible() noexcept;
    void notify() const;

    SecretStore& secrets_;
    SettingsStore& settings_;
    std::string service_;
    std::string metadataKey_;
    std::string keysToDeleteKey_;
    std::vector<Entry> entries_;
    std::map<UUID, std::string> keysToDelete_;
    std::map<UUID, UnsavedRevoke> unsavedRevokes_;
    std::string unconfirmedKey_;
    std::map<UUID, Entry> unconfirmed_;  // given a key, not yet acknowledged
    std::set<UUID> storedUnconfirmed_;   // the IDs as last written under unconfirmedKey_
    std::set<UUID> confirmationsNotSaved_;
    std::set<UUID> holdsNotSaved_;
    bool retrying_ = false;
    std::string settingsKey_;
    std::map<UUID, DeviceSettings> deviceSettings_;  // devices with other than the defaults
    std::optional<nlohmann::json> unreadableSettings_;
    std::optional<nlohmann::json> unreadableMetadata_;
    std::optional<std::string> warning_;
    std::function<void()> changed_;
    std::vector<std::string> reservedNames_;
};

}  // namespace kestrel
