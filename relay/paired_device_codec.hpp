#pragma once

// The stored forms of what the relay keeps about paired devices besides their keys: the device
// list and the devices' settings, as JSON in the settings file. Plain values, no storage: any
// program running as the user can edit that file, so the decoders are fuzzed.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/date.hpp"
#include "protocol/uuid.hpp"
#include "relay/pairing_evidence.hpp"

namespace kestrel {

// What is kept about a device besides its key.
struct DeviceMetadata {
    UUID deviceID;
    std::string displayName;
    Date pairedAt;
    std::optional<Date> lastUsedAt;
    // Held: paired, but nothing of it reaches the agent until the user approves it.
    bool held = false;
    // What made the relay hold the device or warn about it; cleared when the user approves.
    std::vector<PairingEvidence> evidence;

    friend bool operator==(const DeviceMetadata&, const DeviceMetadata&) = default;
};

// What the user chose for one device. The defaults change nothing a device sees.
struct DeviceSettings {
    enum class Approval { allow, ask };
    // ask: every sign request waits until the user allows it.
    Approval approval = Approval::allow;
    // The SHA256 fingerprints of the keys the device may use, in the user's order; none: every
    // key of the agent.
    std::optional<std::vector<std::string>> allowedKeys;

    // Whether the device may use the key with this fingerprint; none, a key the relay cannot
    // read, only when the device may use every key.
    bool mayUse(const std::optional<std::string>& fingerprint) const;

    friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

// The stored and spoken names of the approval settings, "allow" and "ask", in one place: the
// store, the control socket and the CLI read and write the same words.
std::string_view approvalName(DeviceSettings::Approval approval) noexcept;
std::optional<DeviceSettings::Approval> approvalFromName(std::string_view name) noexcept;

// The stored form of the settings of the devices that have any: {"<device ID>": {"approval":
// "ask", "keys": ["SHA256:…"]}}, "approval" left out when allow and "keys" when every key.
// Decoding throws DecodingFailure when any entry is malformed.
nlohmann::json encodeDeviceSettings(const std::map<UUID, DeviceSettings>& settings);
std::map<UUID, DeviceSettings> decodeDeviceSettings(const nlohmann::json& json);

// The stored form: [{"deviceID": "…", "displayName": "…", "pairedAt": 7.2e8, "lastUsedAt": …,
// "held": true, "pairingEvidence": […]}], dates as seconds since 2001-01-01 UTC, "lastUsedAt",
// "held" and "pairingEvidence" left out when none, false or empty. Decoding throws
// DecodingFailure when any entry is malformed: the list is read whole or not at all.
nlohmann::json encodeDeviceMetadata(const std::vector<DeviceMetadata>& entries);
std::vector<DeviceMetadata> decodeDeviceMetadata(const nlohmann::json& json);

}  // namespace kestrel
