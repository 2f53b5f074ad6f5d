/*
 * Turns the device list and the per-device settings into JSON and back. Encoders leave out fields
 * at their defaults; decoders accept those fields missing, some also as null, and throw
 * DecodingFailure at the first malformed part, so a caller gets the whole value or none.
 * DeviceSettings::mayUse and the approval names sit beside the form that stores them.
 */
#include "relay/paired_device_codec.hpp"

#include <algorithm>

#include "protocol/json_value.hpp"

namespace kestrel {
namespace {

nlohmann::json encodeEntry(const DeviceMetadata& entry) {
    nlohmann::json object = {
        {"deviceID", entry.deviceID.uuidString()},
        {"displayName", entry.displayName},
        {"pairedAt", secondsSinceReferenceDate(entry.pairedAt)},
    };
    // Optional fields are written only when set, so a device never used, not held and without
    // evidence stores just its three required fields.
    if (entry.lastUsedAt) object["lastUsedAt"] = secondsSinceReferenceDate(*entry.lastUsedAt);
    if (entry.held) object["held"] = true;
    if (!entry.evidence.empty()) object["pairingEvidence"] = encodePairingEvidence(entry.evidence);
    return object;
}

DeviceMetadata decodeEntry(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw DecodingFailure(DecodingError::typeMismatch, std::nullopt,
                              "device entry is not an object");
    }
    DeviceMetadata entry{json::requiredUUID(object, "deviceID"),
                         json::requiredString(object, "displayName"),
                         json::requiredDate(object, "pairedAt"),
                         std::nullopt,
                         false,
                         {}};
    // A number that is present but outside the Date range is refused, not dropped.
    if (auto seconds = json::optionalNumber(object, "lastUsedAt")) {
        entry.lastUsedAt = dateFromReferenceSeconds(*seconds);
        if (!entry.lastUsedAt) {
            throw DecodingFailure(DecodingError::dataCorrupted, "lastUsedAt", "date out of range");
        }
    }
    // null counts as absent and leaves held false; any other non-boolean, such as 1 or "true",
    // throws.
    if (const auto held = object.find("held"); held != object.end() && !held->is_null()) {
        if (!held->is_boolean()) {
            throw DecodingFailure(DecodingError::typeMismatch, "held", "held is not a boolean");
        }
        entry.held = held->get<bool>();
    }
    // A null pairingEvidence is read as none, like a missing one.
    if (const auto evidence = object.find("pairingEvidence");
        evidence != object.end() && !evidence->is_null()) {
        entry.evidence = decodePairingEvidence(*evidence);
    }
    return entry;
}

}  // namespace

nlohmann::json encodeDeviceMetadata(const std::vector<DeviceMetadata>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const DeviceMetadata& entry : entries) array.push_back(encodeEntry(entry));
    return array;
}

std::vector<DeviceMetadata> decodeDeviceMetadata(const nlohmann::json& json) {
    if (!json.is_array()) {
        throw DecodingFailure(DecodingError::typeMismatch, std::nullopt,
                              "device list is not an array");
    }
    std::vector<DeviceMetadata> entries;
    // One malformed entry throws out of the loop, so no partial list is returned.
    for (const nlohmann::json& object : json) entries.push_back(decodeEntry(object));
    return entries;
}

bool DeviceSettings::mayUse(const std::optional<std::string>& fingerprint) const {
    // With no list, every key is allowed, even one whose fingerprint is unknown. With a list, the
    // fingerprint must be known and listed, so an empty list allows nothing.
    return !allowedKeys || (fingerprint && std::find(allowedKeys->begin(), allowedKeys->end(),
                                                     *fingerprint) != allowedKeys->end());
}

std::string_view approvalName(DeviceSettings::Approval approval) noexcept {
    // Any value other than ask is named "allow".
    return approval == DeviceSettings::Approval::ask ? "ask" : "allow";
}

std::optional<DeviceSettings::Approval> approvalFromName(std::string_view name) noexcept {
    // Matching through approvalName keeps the words in one place. The match is exact, so "Ask"
    // gives none.
    for (const auto approval : {DeviceSettings::Approval::allow, DeviceSettings::Approval::ask}) {
        if (name == approvalName(approval)) return approval;
    }
    return std::nullopt;
}

nlohmann::json encodeDeviceSettings(const std::map<UUID, DeviceSettings>& settings) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [deviceID, device] : settings) {
        // A device whose settings equal the defaults is still written, as {}.
        nlohmann::json entry = nlohmann::json::object();
        if (device.approval != DeviceSettings::Approval::allow)
            entry["approval"] = approvalName(device.approval);
        if (device.allowedKeys) entry["keys"] = *device.allowedKeys;
        object[deviceID.uuidString()] = std::move(entry);
    }
    return object;
}

std::map<UUID, DeviceSettings> decodeDeviceSettings(const nlohmann::json& json) {
    const auto malformed = [](const std::string& what) {
        return DecodingFailure(DecodingError::typeMismatch, std::nullopt, what);
    };
    if (!json.is_object()) throw malformed("device settings are not an object");
    std::map<UUID, DeviceSettings> settings;
    for (const auto& [key, entry] : json.items()) {
        const std::optional<UUID> deviceID = UUID::fromString(key);
        // Every key must parse as a UUID and map to an object. Members other than approval and
        // keys are ignored.
        if (!deviceID || !entry.is_object()) throw malformed("malformed device settings entry");
        DeviceSettings device;
        if (const auto approval = entry.find("approval"); approval != entry.end()) {
            // A non-string approval is handled like an unknown name and throws.
            const auto named = approval->is_string()
                                   ? approvalFromName(approval->get<std::string>())
                                   : std::nullopt;
            if (!named) throw malformed("unknown approval setting");
            device.approval = *named;
        }
        if (const auto keys = entry.find("keys"); keys != entry.end()) {
            if (!keys->is_array()) throw malformed("the keys setting is not a list");
            std::vector<std::string> fingerprints;
            for (const nlohmann::json& fingerprint : *keys) {
                if (!fingerprint.is_string())
                    throw malformed("a key in the keys setting is not text");
                fingerprints.push_back(fingerprint.get<std::string>());
            }
            // An empty keys array is kept as an empty list, which mayUse reads as no key allowed,
            // unlike a missing keys member.
            device.allowedKeys = std::move(fingerprints);
        }
        settings[*deviceID] = std::move(device);
    }
    return settings;
}

}  // namespace kestrel
