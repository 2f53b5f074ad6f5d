/*
 * Turns each control request, a JSON object with a "command" member, into a call on the
 * RelayController and builds the JSON answer the CLI prints. handle dispatches by command name;
 * failures come back as an "error" member, with "usage": true when the request itself was wrong
 * rather than the relay failing. Devices are named by ID or by display name through one lookup
 * shared by revoke, approve and the device commands, and config-get/config-set go through a table
 * of named settings, each with a reader and a writer. faceState and activityEvent reuse the same
 * builders to produce pushed event messages.
 */
#include "app/relay/control_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <variant>

#include "app/relay/control_protocol.hpp"
#include "app/relay/relay_runtime.hpp"
#include "platform/paths.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay/agent_forwarder.hpp"
#include "relay/sign_purpose.hpp"

namespace kestrel::control {
namespace {

using Json = nlohmann::json;

// The longest pairing window pair accepts, one hour, matching its usage message.
constexpr double maxPairingSeconds = 3600;

// A pointer into `request`, valid only while `request` lives; nullptr when the key is absent.
const Json* member(const Json& request, std::string_view key) {
    const auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
}

// Accepts a JSON boolean, or one of the eight exact lowercase words below; "Yes" or the JSON
// number 1 give none.
std::optional<bool> parseBool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_string()) return std::nullopt;
    static const std::map<std::string, bool> words = {
        {"true", true},   {"yes", true}, {"on", true},   {"1", true},
        {"false", false}, {"no", false}, {"off", false}, {"0", false},
    };
    const auto found = words.find(value.get<std::string>());
    return found == words.end() ? std::nullopt : std::optional<bool>(found->second);
}

Json evidenceJson(const DeviceMetadata& device) {
    Json list = Json::array();
    for (const PairingEvidence& evidence : device.evidence) {
        // Each piece of evidence is encoded on its own through the list encoder, and the one entry
        // it returns is extended with readable dates and a description.
        Json entry = encodePairingEvidence({evidence}).front();
        entry["firstSeen"] = isoDate(evidence.firstSeen);
        entry["lastSeen"] = isoDate(evidence.lastSeen);
        entry["description"] = evidence.description(device.displayName);
        list.push_back(entry);
    }
    return list;
}

Json deviceJson(const DeviceMetadata& device) {
    // lastUsedAt is null for a device that has never been used.
    return {{"deviceID", device.deviceID.uuidString()},
            {"displayName", device.displayName},
            {"pairedAt", isoDate(device.pairedAt)},
            {"lastUsedAt", device.lastUsedAt ? Json(isoDate(*device.lastUsedAt)) : Json(nullptr)},
            {"held", device.held},
            {"evidence", evidenceJson(device)}};
}

Json settingsJson(const DeviceSettings& settings) {
    // "all" stands for no key restriction, distinct from a list, which may be empty.
    return {{"approval", approvalName(settings.approval)},
            {"keys", settings.allowedKeys ? Json(*settings.allowedKeys) : Json("all")}};
}

// null for no key, or a key the relay cannot read.
Json fingerprintJson(const std::string& fingerprint) {
    return fingerprint.empty() ? Json(nullptr) : Json(fingerprint);
}

Json activityJson(const ActivityEntry& entry) {
    // Stays null for an entry whose sign request was never read.
    Json purpose = nullptr;
    if (entry.purpose) {
        purpose = {{"kind", signPurposeKindName(entry.purpose->kind)},
                   {"dataLength", entry.purpose->dataLength},
                   {"description", entry.purpose->description()}};
        // Data signatures carry no name, so "name" is set only for the other kinds.
        if (entry.purpose->kind != SignPurpose::Kind::data)
            purpose["name"] = decodeUTF8Lossy(asBytes(entry.purpose->name));
    }
    // A sign request that was read has a purpose; its key has no fingerprint when the relay
    // cannot read it.
    const bool sign = entry.kind == ActivityKind::sign && entry.purpose;
    return {{"requestID", entry.requestID},
            {"at", isoDate(entry.at)},
            {"deviceName", entry.deviceName},
            {"deviceID", entry.deviceID ? Json(entry.deviceID->uuidString()) : Json(nullptr)},
            {"kind", activityKindName(entry.kind)},
            {"keyFingerprint", fingerprintJson(entry.keyFingerprint)},
            {"keyComment",
             entry.keyComment ? Json(decodeUTF8Lossy(asBytes(*entry.keyComment))) : Json(nullptr)},
            {"purpose", purpose},
            {"detail", sign ? Json(entry.detail()) : Json(nullptr)},
            {"result", activityResultName(entry.result)},
            {"reason", entry.reason.empty() ? Json(nullptr) : Json(entry.reason)}};
}

Json waitingJson(const SignApprovals::Request& request) {
    // The fields the CLI needs to name and decide a waiting request; requestID is what decide
    // expects back.
    return {{"requestID", request.requestID},
            {"deviceName", request.deviceName},
            {"deviceID", request.deviceID.uuidString()},
            {"keyFingerprint", fingerprintJson(request.keyFingerprint)},
            {"detail", request.detail},
            {"since", isoDate(request.since)}};
}

// The one device named by its ID or its name, or an error answer.
std::variant<DeviceMetadata, Json> findDevice(RelayController& controller, const Json* given,
                                              std::string_view what) {
    // A missing, non-string or empty name is a usage error that names the action, e.g. "name the
    // device to revoke by its ID or its name".
    if (given == nullptr || !given->is_string() || given->get<std::string>().empty()) {
        return usageErrorAnswer("name the device to " + std::string(what) +
                                " by its ID or its name");
    }
    const std::string text = given->get<std::string>();
    // Text that parses as a UUID is matched only against IDs, never against display names.
    const std::optional<UUID> id = UUID::fromString(text);
    std::vector<DeviceMetadata> matches;
    for (const DeviceMetadata& device : controller.store().metadata()) {
        if (id ? device.deviceID == *id : device.displayName == text) matches.push_back(device);
    }
    // Revoked, but the revoke is not saved yet: revoking it again tries to save it again.
    if (what == "revoke") {
        for (const auto& [deviceID, unsaved] : controller.store().unsavedRevokes()) {
            if (id ? deviceID == *id : unsaved.metadata.displayName == text)
                matches.push_back(unsaved.metadata);
        }
    }
    if (matches.empty())
        return usageErrorAnswer("no paired device has the " + std::string(id ? "ID" : "name") +
                                " \u201C" + text + "\u201D");
    // Names need not be unique: two devices named "phone" give "2 devices are named “phone”;
    // revoke one by its ID ...".
    if (matches.size() > 1) {
        return usageErrorAnswer(std::to_string(matches.size()) + " devices are named \u201C" +
                                text + "\u201D; " + std::string(what) +
                                " one by its ID (see kestrel-relay devices)");
    }
    return matches.front();
}

double secondsUntil(Date date) {
    const auto left =
        std::chrono::duration<double>(date - std::chrono::system_clock::now()).count();
    // Clamped at zero, so an expiry already passed shows as 0 seconds rather than a negative
    // count.
    return left > 0 ? left : 0;
}

// A custom socket path that can never serve, or none.
std::optional<std::string> refusedSocketOverride(const std::string& path) {
    // An empty path clears the override, so it is never refused.
    if (path.empty()) return std::nullopt;  // none: the other candidates are used
    if (auto reason = AgentSocketDiscovery::skipReason(path)) {
        return "socket-override \u201C" + path + "\u201D is refused: " + *reason;
    }
    // A path longer than the forwarder's limit can never be connected to, so it is refused rather
    // than stored.
    if (path.size() > AgentForwarder::maxSocketPathLength) {
        return "socket-override is refused: a socket path is at most " +
               std::to_string(AgentForwarder::maxSocketPathLength) + " bytes";
    }
    return std::nullopt;
}

// What a custom path that does not serve yet means for the requests to come.
std::string consequence(const std::string& path) {
    // An error while checking counts as the path not existing.
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored))
        return "; agent requests fail until an agent listens there";
    return "; until it exists, the next agent socket found is used (see kestrel-relay agent)";
}

Json agentFailureJson(const AgentFailure& failure) {
    // socketPath is null when the failure had no socket to name.
    return {{"deviceName", failure.deviceName},
            {"socketPath", failure.socketPath ? Json(*failure.socketPath) : Json(nullptr)},
            {"reason", failure.reason},
            {"at", isoDate(failure.at)},
            {"line", agentFailureLine(failure)}};
}

// What a change of a setting came to: refused, for a value the setting does not take (the
// request was wrong), or made, with a warning when it does not take effect as one might think.
struct SettingChange {
    std::optional<std::string> refusal;
    std::optional<std::string> warning;
    // Could not be made here, with what to do instead: an error, but not a wrong request.
    std::optional<std::string> failure;
};

// The default member initialisers are spelled out so the single reason lands in the right field.
SettingChange refused(std::string why) { return {std::move(why), std::nullopt, std::nullopt}; }
SettingChange warned(std::string warning) {
    return {std::nullopt, std::move(warning), std::nullopt};
}

// One row per setting `config get/set` knows, in the order the usage lists them. read gives
// the members of the answer besides the key; write may throw std::system_error when the
// change cannot be stored.
struct Setting {
    std::string_view name;
    // read builds the answer members except "key", which configGet adds.
    std::function<Json(RelayController& controller)> read;
    std::function<SettingChange(RelayController& controller, const Json& value)> write;
};

Json readSocketOverride(RelayController& controller) {
    return {{"value", controller.socketOverride()}};
}

SettingChange writeSocketOverride(RelayController& controller, const Json& value) {
    // The empty string is the way to clear the override, so it passes the type check.
    if (!value.is_string()) return refused("socket-override takes a path (or \"\" for none)");
    const std::string path = value.get<std::string>();
    if (auto refusal = refusedSocketOverride(path)) return refused(*refusal);
    // Stored before the listening check, so a warning never undoes the change.
    controller.setSocketOverride(path);
    // Kept all the same: the agent may simply not be running yet.
    if (auto problem =
            path.empty() ? std::nullopt : controller.socketListeners().listeningProblem(path))
        return warned(path + ": " + *problem + consequence(path));
    return {};
}

// A setting that is on or off, by the controller's getter and setter.
Setting flagSetting(std::string_view name, bool (RelayController::*get)() const,
                    void (RelayController::*set)(bool)) {
    // The member-function pointers are captured by value, so one lambda pair serves any on/off
    // setting.
    return {name,
            [get](RelayController& controller) {
                return Json{{"value", (controller.*get)()}};
            },
            [name, set](RelayController& controller, const Json& value) {
                const std::optional<bool> flag = parseBool(value);
                // The refusal names the setting, e.g. "hide-dock-icon takes true or false".
                if (!flag) return refused(std::string(name) + " takes true or false");
                (controller.*set)(*flag);
                return SettingChange{};
            }};
}

// What a std::system_error was thrown with, without its error code's text after it.
std::string reasonOf(const std::system_error& error) {
    // Strips the code's message when what() ends with it: "launch agent: Operation not supported"
    // becomes "launch agent".
    std::string reason = error.what();
    const std::string suffix = ": " + error.code().message();
    // The size check keeps a what() that is nothing but the suffix unchanged.
    if (reason.size() > suffix.size() && reason.ends_with(suffix))
        reason.resize(reason.size() - suffix.size());
    return reason;
}

// Launch at login goes through a systemd user instance; where there is none, the user is told
// what is missing and how else to start the relay at login, not "Operation not supported".
SettingChange writeLaunchAtLogin(RelayController& controller, const Json& value) {
    const std::optional<bool> flag = parseBool(value);
    if (!flag) return refused("launch-at-login takes true or false");
    try {
        controller.setLaunchAtLogin(*flag);
    } catch (const std::system_error& error) {
        // Only the unsupported case becomes advice; other storage failures propagate to configSet
        // as an error answer.
        if (error.code() != std::errc::operation_not_supported) throw;
        std::string cause = reasonOf(error);
        // Only the text before the first ';' is kept, so the cause reads as one clause inside the
        // sentence below.
        cause = cause.substr(0, cause.find(';'));
        const std::string serve = RelayRuntime::ownExecutable("kestrel-relay") + " serve";
        // A failure, not a refusal: the value was valid, but this system cannot apply it, so it is
        // no usage error.
        return {std::nullopt, std::nullopt,
                "launch-at-login stays off: it works through a systemd user instance, and here " +
                    cause + ". Start `" + serve +
                    "` at login some other way: in a desktop session, write " + configHome() +
                    "/autostart/kestrel-relay.desktop with the lines [Desktop Entry], "
                    "Type=Application, Name=Kestrel relay and Exec=" +
                    serve};
    }
    return {};
}

Json readSecretStore(RelayController& controller) {
    // "value" is the store in use now; "atNextStart" is added only when a different choice is
    // recorded for the next start as a string.
    Json answer = {{"value", controller.secretStore().kind()}};
    const auto wanted = controller.settings().value("secretStoreWanted");
    if (wanted && wanted->is_string()) answer["atNextStart"] = *wanted;
    return answer;
}

SettingChange writeSecretStore(RelayController& controller, const Json& value) {
    // A non-string value becomes "", which falls through to the refusal.
    const std::string kind = value.is_string() ? value.get<std::string>() : "";
    if (kind != "auto" && kind != "file" && kind != "secret-service")
        return refused("secret-store takes auto, file or secret-service");
    // The running relay's sessions hold the open store; the keys move at the next start,
    // before any device connects.
    controller.settings().setValue("secretStoreWanted", kind);
    if (!controller.isRunning())
        return warned("no relay is running; the keys move to " + kind + " when it starts");
    return warned("the relay keeps its keys in " + std::string(controller.secretStore().kind()) +
                  " until it restarts; the keys move then (stop it and run kestrel-relay serve "
                  "again)");
}

const std::vector<Setting>& settingsTable() {
    // Built once on first use; its order is the order unknownSetting lists the known names in.
    static const std::vector<Setting> table = {
        {"socket-override", readSocketOverride, writeSocketOverride},
        flagSetting("hide-dock-icon", &RelayController::hideDockIcon,
                    &RelayController::setHideDockIcon),
        {"launch-at-login",
         [](RelayController& controller) {
             return Json{{"value", controller.launchAtLogin()}};
         },
         writeLaunchAtLogin},
        {"secret-store", readSecretStore, writeSecretStore},
    };
    return table;
}

const Setting* findSetting(const std::string& name) {
    // A linear search over four rows; nullptr when the name is unknown.
    for (const Setting& setting : settingsTable()) {
        if (setting.name == name) return &setting;
    }
    return nullptr;
}

Json unknownSetting(const std::string& name) {
    std::string known;
    // Builds a comma-separated list, e.g. "socket-override, hide-dock-icon, launch-at-login,
    // secret-store".
    for (const Setting& setting : settingsTable())
        known += (known.empty() ? "" : ", ") + std::string(setting.name);
    return usageErrorAnswer("unknown setting \u201C" + name + "\u201D (known: " + known + ")");
}

std::string_view advertisingStateName(ServiceAdvertiser::State state) {
    switch (state) {
        case ServiceAdvertiser::State::unavailable: return "unavailable";
        case ServiceAdvertiser::State::registering: return "registering";
        case ServiceAdvertiser::State::advertised: return "advertised";
        case ServiceAdvertiser::State::failed: return "failed";
    }
    // Reached only for a value outside the enumerators; such a state reads as unavailable.
    return "unavailable";
}

// What the store could not save yet, one line each, after a line that counts the revokes.
std::vector<std::string> unsavedWriteWarnings(const PairedDeviceStore& store) {
    std::vector<std::string> lines;
    const auto& revokes = store.unsavedRevokes();
    // The count line comes first, e.g. "2 revokes not saved", followed by one line per revoke.
    if (!revokes.empty()) {
        lines.push_back(std::to_string(revokes.size()) + " revoke" +
                        (revokes.size() == 1 ? "" : "s") + " not saved");
    }
    for (const auto& [deviceID, unsaved] : revokes) {
        lines.push_back(
            "\u201C" + unsaved.metadata.displayName + "\u201D (" + deviceID.uuidString() +
            ") is revoked, not yet saved (" + unsaved.reason +
            "): it is refused until the relay stops; saving is retried (also by revoking it "
            "again), and " +
            (unsaved.keptOutAfterRestart
                 ? std::string("a restart leaves it out, though its key stays stored")
                 : std::string("a restart before space returns brings the device back")));
    }
    for (const UUID& deviceID : store.holdsNotSaved()) {
        lines.push_back("what was found against device " + deviceID.uuidString() +
                        " is not saved yet: saving is retried, and a restart before it succeeds "
                        "forgets it (and lets the device use the agent if it was held for it)");
    }
    for (const UUID& deviceID : store.confirmationsNotSaved()) {
        lines.push_back("the pairing of device " + deviceID.uuidString() +
                        " is not saved yet: saving is retried, and a restart before it succeeds "
                        "unpairs the device");
    }
    return lines;
}

}  // namespace

// A failure of the relay or of the action, not of the request.
Json errorAnswer(const std::string& message) { return {{"error", message}}; }

// "usage" marks an error of the request, which the CLI reports with a different exit status.
Json usageErrorAnswer(const std::string& message) { return {{"error", message}, {"usage", true}}; }

std::vector<std::string> keysLeftWarnings(const PairedDeviceStore& store) {
    std::vector<std::string> lines;
    // One line per revoked device whose key is still in the secret store, with the reason deleting
    // it failed.
    for (const auto& [deviceID, reason] : store.keysAwaitingDeletion()) {
        lines.push_back("the key of revoked device " + deviceID.uuidString() +
                        " is still in the secret store (" + reason +
                        "); deleting it is tried again at the next start");
    }
    return lines;
}

Json ControlCommands::handle(const Json& request) {
    using Handler = Json (*)(ControlCommands & commands, const Json& request);
    // Built once; captureless lambdas convert to plain function pointers, and std::less<> allows
    // lookup without building a key copy.
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"status", [](ControlCommands& c, const Json&) { return c.status(); }},
        {"pair", [](ControlCommands& c, const Json& r) { return c.pair(r); }},
        {"cancel-pairing", [](ControlCommands& c, const Json&) { return c.cancelPairing(); }},
        {"devices", [](ControlCommands& c, const Json&) { return c.devices(); }},
        {"revoke", [](ControlCommands& c, const Json& r) { return c.revoke(r); }},
        {"approve", [](ControlCommands& c, const Json& r) { return c.approve(r); }},
        {"config-get", [](ControlCommands& c, const Json& r) { return c.configGet(r); }},
        {"config-set", [](ControlCommands& c, const Json& r) { return c.configSet(r); }},
        {"agent", [](ControlCommands& c, const Json&) { return c.agent(); }},
        {"activity", [](ControlCommands& c, const Json& r) { return c.activity(r); }},
        {"device-settings", [](ControlCommands& c, const Json& r) { return c.deviceSettings(r); }},
        {"device-keys", [](ControlCommands& c, const Json& r) { return c.deviceKeys(r); }},
        {"decide", [](ControlCommands& c, const Json& r) { return c.decide(r); }},
        {"face-state", [](ControlCommands& c, const Json&) { return c.faceState(); }},
    };
    // A non-object request or a missing or non-string command is an error answer, not a usage
    // error.
    const Json* command = request.is_object() ? member(request, "command") : nullptr;
    if (command == nullptr || !command->is_string()) return errorAnswer("request has no command");
    const std::string name = command->get<std::string>();
    const auto handler = handlers.find(name);
    if (handler == handlers.end()) return errorAnswer("unknown command \u201C" + name + "\u201D");
    return handler->second(*this, request);
}

Json ControlCommands::status() const {
    ServiceAdvertiser& advertiser = controller_.advertiser();
    Json pairing = nullptr;
    // Shown only when both a code and its expiry exist; otherwise "pairing" stays null.
    if (controller_.pairingCode() && controller_.pairingExpiresAt()) {
        pairing = {
            {"code", *controller_.pairingCode()},
            {"kind", pairingCodeKindName(*controller_.pairingCodeKind())},
            {"expiresAt", isoDate(*controller_.pairingExpiresAt())},
            {"secondsLeft", static_cast<int>(secondsUntil(*controller_.pairingExpiresAt()) + 0.5)}};
    }
    Json unavailable = Json::array();
    for (const auto& device : controller_.store().unavailableDevices()) {
        Json entry = deviceJson(device.metadata);
        entry["reason"] = device.reason;
        unavailable.push_back(entry);
    }
    // Starts from the warnings this object was built with, then adds the store's own.
    Json warnings = warnings_;
    if (const auto& warning = controller_.store().warning()) warnings.push_back(*warning);
    Json held = Json::array();
    for (const DeviceMetadata& device : controller_.store().metadata()) {
        // Held devices are listed under heldDevices; their evidence is not repeated as warnings.
        if (device.held) held.push_back(deviceJson(device));
        if (device.held) continue;
        // Evidence of a device already let through is still shown, as one warning per piece.
        for (const PairingEvidence& evidence : device.evidence)
            warnings.push_back(evidence.description(device.displayName));
    }
    for (const std::string& line : keysLeftWarnings(controller_.store())) warnings.push_back(line);
    for (const std::string& line : unsavedWriteWarnings(controller_.store()))
        warnings.push_back(line);
    Json unsavedRevokes = Json::array();
    for (const auto& [deviceID, unsaved] : controller_.store().unsavedRevokes()) {
        Json entry = deviceJson(unsaved.metadata);
        entry["reason"] = unsaved.reason;
        entry["keptOutAfterRestart"] = unsaved.keptOutAfterRestart;
        unsavedRevokes.push_back(entry);
    }
    Json answer = {
        {"running", controller_.isRunning()},
        {"port", controller_.port() ? Json(*controller_.port()) : Json(nullptr)},
        {"portNote", portNote_.empty() ? Json(nullptr) : Json(portNote_)},
        {"relayName", controller_.relayName()},
        {"advertising",
         {{"state", advertisingStateName(advertiser.state())},
          {"description", advertiser.stateDescription()}}},
        {"pairing", pairing},
        {"lastPairing", lastPairingNow()},
        {"deviceCount", controller_.store().metadata().size()},
        {"connections", controller_.listener() ? controller_.listener()->sessionCount() : 0},
        {"unavailableDevices", unavailable},
        {"heldDevices", held},
        {"unsavedRevokes", unsavedRevokes},
        {"secretStore", controller_.secretStore().kind()},
        {"lastAgentFailure", controller_.lastAgentFailure()
                                 ? agentFailureJson(*controller_.lastAgentFailure())
                                 : Json(nullptr)},
        {"warnings", warnings},
    };
    Json waiting = Json::array();
    for (const auto& request : controller_.waitingApprovals())
        waiting.push_back(waitingJson(request));
    answer["waitingForApproval"] = waiting;
    // The agent section is the same answer the agent command gives.
    answer["agent"] = agent();
    return answer;
}

Json ControlCommands::pair(const Json& request) {
    double seconds = RelayController::defaultPairingSeconds;
    // Checked before the running check, so a bad value is a usage error even without a relay.
    if (const Json* value = member(request, "seconds")) {
        // The type check comes first, so get<double>() is never called on a non-number.
        if (!value->is_number() || value->get<double>() < 1 ||
            value->get<double>() > maxPairingSeconds) {
            return usageErrorAnswer("seconds must be a number from 1 to 3600");
        }
        seconds = value->get<double>();
    }
    PairingCodeKind kind = PairingCodeKind::anyDevice;
    if (const Json* value = member(request, "kind")) {
        const std::optional<PairingCodeKind> named =
            value->is_string() ? pairingCodeKindNamed(value->get<std::string>()) : std::nullopt;
        if (!named) return usageErrorAnswer("kind must be \"any\" or \"computer\"");
        kind = *named;
    }
    // Nothing is started unless the relay is listening.
    if (!controller_.isRunning()) return errorAnswer("the relay is not listening");
    // Read before startPairing, which opens the new window in place of any open one.
    const bool replacing = controller_.pairingCode().has_value();
    controller_.startPairing(seconds, kind);
    return {{"code", *controller_.pairingCode()},
            {"kind", pairingCodeKindName(kind)},
            {"expiresAt", isoDate(*controller_.pairingExpiresAt())},
            {"secondsLeft", static_cast<int>(seconds + 0.5)},
            {"replacedOpenCode", replacing}};
}

Json ControlCommands::pairingEnded(const PairingEnded& ended) {
    // Device fields are merged into the top level, beside result and code.
    Json answer = {{"result", pairingResultName(ended.result)}, {"code", ended.code}};
    if (ended.device) answer.update(deviceJson(*ended.device));
    if (!ended.message.empty()) answer["message"] = ended.message;
    return answer;
}

Json ControlCommands::lastPairingNow() const {
    const std::optional<PairingEnded>& last = controller_.lastPairing();
    if (!last) return nullptr;
    Json answer = pairingEnded(*last);
    // A pairing that ended without a device is reported as it ended.
    if (!last->device) return answer;
    // The device as it was when it paired is not what it is now: approved since, it is no
    // longer held; revoked since, it is gone.
    for (const DeviceMetadata& device : controller_.store().metadata()) {
        if (device.deviceID != last->device->deviceID) continue;
        answer.update(deviceJson(device));
        return answer;
    }
    // No longer among the paired devices, so it was revoked since: shown as neither held nor with
    // evidence.
    answer["held"] = false;
    answer["evidence"] = Json::array();
    answer["revoked"] = true;
    return answer;
}

Json ControlCommands::cancelPairing() {
    // Read before cancelling, so the answer can say whether anything was open.
    const bool open = controller_.pairingCode().has_value();
    controller_.cancelPairing();
    return {{"result", open ? "cancelled" : "none"}};
}

Json ControlCommands::devices() const {
    Json list = Json::array();
    // Fetched once, outside the loop over devices.
    const auto unavailable = controller_.store().unavailableDevices();
    for (const DeviceMetadata& device : controller_.store().metadata()) {
        Json entry = deviceJson(device);
        entry.update(settingsJson(controller_.store().settings(device.deviceID)));
        entry["available"] = true;
        // A device the store lists as unavailable is marked with the store's reason.
        for (const auto& missing : unavailable) {
            if (missing.metadata.deviceID != device.deviceID) continue;
            entry["available"] = false;
            entry["reason"] = missing.reason;
        }
        list.push_back(entry);
    }
    // Revoked but not yet saved devices are still listed, so they do not vanish while the revoke
    // is pending.
    for (const auto& [deviceID, unsaved] : controller_.store().unsavedRevokes()) {
        Json entry = deviceJson(unsaved.metadata);
        entry["available"] = false;
        entry["revokeNotSaved"] = true;
        entry["reason"] = "revoked, not yet saved (" + unsaved.reason + ")";
        list.push_back(entry);
    }
    return {{"devices", list}};
}

Json ControlCommands::revoke(const Json& request) {
    // "revoke" lets findDevice match devices whose revoke is not yet saved, so revoking again
    // retries the save.
    const auto found = findDevice(controller_, member(request, "device"), "revoke");
    if (const Json* error = std::get_if<Json>(&found)) return *error;
    const DeviceMetadata& device = std::get<DeviceMetadata>(found);
    try {
        controller_.revoke(device.deviceID);
    } catch (const std::system_error& error) {
        // Whether the failed save already left the device out after a restart decides which
        // message follows.
        const auto& unsaved = controller_.store().unsavedRevokes();
        const auto entry = unsaved.find(device.deviceID);
        const bool keptOut = entry != unsaved.end() && entry->second.keptOutAfterRestart;
        // Without a relay nothing retries: what was written is all there is.
        if (!controller_.isRunning()) {
            return errorAnswer(
                "the revoke could not be saved (" + std::string(error.what()) + "), so " +
                (keptOut ? std::string("the device is out of the device list, but its key is "
                                       "still stored")
                         : std::string("the device is still paired; free space and revoke it "
                                       "again")));
        }
        return errorAnswer(
            "revoked, not yet saved (" + std::string(error.what()) +
            "): the device is disconnected and refused until the relay stops, and saving is "
            "retried (also by revoking it again); " +
            (keptOut ? std::string("a restart leaves it out, though its key stays stored")
                     : std::string("a restart before space returns brings the device back")));
    }
    // Built from the metadata found before revoking.
    Json answer = {
        {"revoked",
         {{"deviceID", device.deviceID.uuidString()}, {"displayName", device.displayName}}}};
    const auto& keysLeft = controller_.store().keysAwaitingDeletion();
    // The revoke succeeded even when the key could not be deleted; that comes back as a warning
    // only.
    if (const auto left = keysLeft.find(device.deviceID); left != keysLeft.end()) {
        answer["warning"] = "its key could not be deleted from the secret store (" + left->second +
                            "); it is deleted when the relay next starts";
    }
    return answer;
}

Json ControlCommands::approve(const Json& request) {
    const auto found = findDevice(controller_, member(request, "device"), "approve");
    if (const Json* error = std::get_if<Json>(&found)) return *error;
    const DeviceMetadata& device = std::get<DeviceMetadata>(found);
    // Evidence alone is reason enough to approve: a device that is not held but has evidence can
    // still be approved.
    if (!device.held && device.evidence.empty()) {
        return errorAnswer("\u201C" + device.displayName +
                           "\u201D is not held; it can use the agent already");
    }
    try {
        controller_.approve(device.deviceID);
    } catch (const std::system_error& error) {
        // On a storage failure the device remains held.
        return errorAnswer("could not store the approval, so the device stays held: " +
                           std::string(error.what()));
    }
    return {{"approved",
             {{"deviceID", device.deviceID.uuidString()}, {"displayName", device.displayName}}}};
}

Json ControlCommands::activity(const Json& request) const {
    const Json* device = member(request, "device");
    // A "device" member that is present must be a non-empty string; an absent one means every
    // device.
    if (device != nullptr && (!device->is_string() || device->get<std::string>().empty()))
        return usageErrorAnswer("name the device by its ID or its name");
    // Not only the paired devices: the activity of one revoked since is still worth seeing.
    const std::string wanted = device != nullptr ? device->get<std::string>() : "";
    const std::optional<UUID> wantedID = UUID::fromString(wanted);
    Json list = Json::array();
    for (const ActivityEntry& entry : controller_.activity().entries()) {
        // An entry without a device ID never matches a request by ID.
        if (device != nullptr &&
            !(wantedID ? entry.deviceID == wantedID : entry.deviceName == wanted))
            continue;
        list.push_back(activityJson(entry));
    }
    Json waiting = Json::array();
    // Waiting requests are filtered by the same rule, so both lists cover the same device.
    for (const auto& waitingRequest : controller_.waitingApprovals()) {
        if (device == nullptr ||
            (wantedID ? waitingRequest.deviceID == *wantedID : waitingRequest.deviceName == wanted))
            waiting.push_back(waitingJson(waitingRequest));
    }
    return {{"activity", list}, {"waitingForApproval", waiting}};
}

Json ControlCommands::deviceSettings(const Json& request) {
    const auto found = findDevice(controller_, member(request, "device"), "change");
    if (const Json* error = std::get_if<Json>(&found)) return *error;
    const DeviceMetadata& device = std::get<DeviceMetadata>(found);
    // Starts from the current settings, so a field left out of the request keeps its value.
    DeviceSettings settings = controller_.store().settings(device.deviceID);
    if (const Json* approval = member(request, "approval")) {
        const auto named =
            approval->is_string() ? approvalFromName(approval->get<std::string>()) : std::nullopt;
        if (!named) return usageErrorAnswer("approval takes ask or allow");
        settings.approval = *named;
    }
    if (const Json* keys = member(request, "keys")) {
        // Compares the JSON with the string "all": any other string, or a non-string, is no match.
        if (*keys == "all") {
            settings.allowedKeys.reset();
        } else if (keys->is_array()) {
            std::vector<std::string> fingerprints;
            // Every entry is checked before anything is stored, so one bad fingerprint leaves the
            // settings unchanged.
            for (const Json& key : *keys) {
                const std::string fingerprint = key.is_string() ? key.get<std::string>() : "";
                if (!isKeyFingerprint(fingerprint)) {
                    return usageErrorAnswer(
                        "\u201C" + (key.is_string() ? fingerprint : key.dump()) +
                        "\u201D is not a key fingerprint; give them as ssh-add -l prints them "
                        "(SHA256: and 43 characters), or all");
                }
                // Duplicates are dropped with the first occurrence's order kept: [A, B, A] becomes
                // [A, B].
                if (std::find(fingerprints.begin(), fingerprints.end(), fingerprint) ==
                    fingerprints.end())
                    fingerprints.push_back(fingerprint);
            }
            settings.allowedKeys = std::move(fingerprints);
        } else {
            return usageErrorAnswer("keys takes a list of key fingerprints, or all");
        }
    }
    try {
        controller_.setDeviceSettings(device.deviceID, settings);
    } catch (const std::system_error& error) {
        return errorAnswer("could not store the device's settings, so they are unchanged: " +
                           std::string(error.what()));
    }
    Json answer = {{"deviceID", device.deviceID.uuidString()}, {"displayName", device.displayName}};
    // Read back from the store after saving, so the answer shows the settings as stored.
    answer.update(settingsJson(controller_.store().settings(device.deviceID)));
    return {{"device", answer}};
}

Json ControlCommands::deviceKeys(const Json& request) const {
    const auto found = findDevice(controller_, member(request, "device"), "show");
    if (const Json* error = std::get_if<Json>(&found)) return *error;
    const DeviceMetadata& device = std::get<DeviceMetadata>(found);
    Json answer = {{"deviceID", device.deviceID.uuidString()},
                   {"displayName", device.displayName},
                   {"held", device.held}};
    // The device's settings are reported with it, so the caller can compare the allowed keys with
    // what the agent lists.
    answer.update(settingsJson(controller_.store().settings(device.deviceID)));
    // The caller asks the agent itself: the relay thread does not wait on an agent for a listing.
    const std::optional<std::string> socket =
        controller_.agentSockets().resolveSocketPath(controller_.customSocketPath());
    return {{"device", answer}, {"agentSocket", socket ? Json(*socket) : Json(nullptr)}};
}

Json ControlCommands::decide(const Json& request) {
    const Json* id = member(request, "request");
    const Json* decision = member(request, "decision");
    // Only a non-negative integer is accepted; a number given as a string or negative is a usage
    // error.
    if (id == nullptr || !id->is_number_unsigned())
        return usageErrorAnswer("name the request by its number (see kestrel-relay activity)");
    static const std::map<std::string, ApprovalDecision> decisions = {
        {"allow", ApprovalDecision::allow},
        {"allow-10-minutes", ApprovalDecision::allowForTenMinutes},
        {"deny", ApprovalDecision::deny},
    };
    // A missing or non-string decision maps to end(), which gives the same usage error as an
    // unknown word.
    const auto chosen = decision != nullptr && decision->is_string()
                            ? decisions.find(decision->get<std::string>())
                            : decisions.end();
    if (chosen == decisions.end())
        return usageErrorAnswer("decision takes allow, allow-10-minutes or deny");
    const auto requestID = id->get<std::uint64_t>();
    std::optional<SignApprovals::Request> waiting;
    // The waiting request is copied before deciding, so the answer can still describe it once it
    // has been decided.
    for (const auto& candidate : controller_.waitingApprovals()) {
        if (candidate.requestID == requestID) waiting = candidate;
    }
    // Both a request that is not waiting and a decision the controller rejects give the same usage
    // error.
    if (!waiting || !controller_.decide(requestID, chosen->second)) {
        return usageErrorAnswer("no sign request " + std::to_string(requestID) +
                                " waits for an answer (it may have been answered or run out of "
                                "time; see kestrel-relay activity)");
    }
    Json answer = waitingJson(*waiting);
    answer["decision"] = chosen->first;
    return {{"decided", answer}};
}

namespace {

std::string settingName(const Json& request) {
    const Json* key = member(request, "key");
    // A missing or non-string key becomes "", which findSetting never matches, giving the
    // unknown-setting answer.
    return key != nullptr && key->is_string() ? key->get<std::string>() : "";
}

}  // namespace

Json ControlCommands::configGet(const Json& request) const {
    const std::string name = settingName(request);
    const Setting* setting = findSetting(name);
    if (setting == nullptr) return unknownSetting(name);
    Json answer = setting->read(controller_);
    // Added after read, so every get answer carries the setting's name.
    answer["key"] = name;
    return answer;
}

Json ControlCommands::configSet(const Json& request) {
    const std::string name = settingName(request);
    const Json* value = member(request, "value");
    // Checked before the name, so a missing value is reported even for an unknown setting.
    if (value == nullptr) return usageErrorAnswer("config-set needs a value");
    const Setting* setting = findSetting(name);
    if (setting == nullptr) return unknownSetting(name);
    SettingChange change;
    try {
        // A std::system_error thrown by write means the change could not be stored; it becomes an
        // error answer, not a usage error.
        change = setting->write(controller_, *value);
    } catch (const std::system_error& error) {
        return errorAnswer("could not change " + name + ": " + error.what());
    }
    // A refused value is a usage error; a failure is an error of the relay's side.
    if (change.refusal) return usageErrorAnswer(*change.refusal);
    if (change.failure) return errorAnswer(*change.failure);
    // The answer reads the setting back, so it shows the stored value rather than the requested
    // one.
    Json answer = configGet(request);
    if (change.warning) answer["warning"] = *change.warning;
    return answer;
}

Json ControlCommands::faceState() {
    Json settings = Json::object();
    // Three of the four table settings; secret-store is not part of the state event. These names
    // are in the table, so configGet always finds them.
    for (const char* key : {"socket-override", "hide-dock-icon", "launch-at-login"}) {
        settings[key] = configGet({{"key", key}})["value"];
    }
    // Combines the status and devices answers into one event message for a client that keeps a
    // live view.
    return {{"event", "state"},
            {"status", status()},
            {"devices", devices()["devices"]},
            {"settings", std::move(settings)}};
}

Json ControlCommands::activityEvent(const ActivityEntry& entry) {
    // The same entry encoding the activity command uses, wrapped as a pushed event.
    return {{"event", "activity"}, {"entry", activityJson(entry)}};
}

Json ControlCommands::agent() const {
    const std::optional<std::string> custom = controller_.customSocketPath();
    Json candidates = Json::array();
    for (const AgentSocketCandidate& candidate :
         controller_.agentSockets().socketCandidates(custom)) {
        std::error_code ignored;
        const std::optional<std::string> skipped = AgentSocketDiscovery::skipReason(candidate.path);
        candidates.push_back(
            {{"label", candidate.label},
             {"path", candidate.path},
             {"exists", !skipped && std::filesystem::exists(candidate.path, ignored)},
             {"skipped", skipped ? Json(*skipped) : Json(nullptr)}});
    }
    // inUse is null when no candidate resolves to a socket.
    const std::optional<std::string> inUse = controller_.agentSockets().resolveSocketPath(custom);
    return {{"candidates", candidates}, {"inUse", inUse ? Json(*inUse) : Json(nullptr)}};
}

}  // namespace kestrel::control
