/*
 * Reads and drives a relay run by another process through its control socket. read connects anew,
 * asks for status, devices and two config keys, and builds a RelayState with relayStateFrom. It
 * then names the process at the other end from /proc. Each command goes through ask, which
 * connects per call. answered turns an "error" reply into std::runtime_error. startPairing keeps
 * its connection in pairing_, and followPairing drains that connection without waiting until a
 * result arrives or it ends.
 */
#include "app/tray/other_relay.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "app/common/iso_date.hpp"
#include "relay/relay_controller.hpp"

namespace kestrel {
namespace {

using Json = nlohmann::json;

// A missing key or a value that is not a string gives "", so malformed answers leave fields empty
// instead of throwing.
std::string text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool flag(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A missing key yields a static null, which iterates as empty and tests false for is_object.
// Otherwise the reference points into object and lives as long as object does.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

DeviceRow deviceRowFrom(const Json& device) {
    DeviceRow row;
    row.deviceID = text(device, "deviceID");
    row.displayName = text(device, "displayName");
    row.lastUsedAt = cli::parseIsoDate(text(device, "lastUsedAt"));
    row.held = flag(device, "held");
    for (const Json& evidence : member(device, "evidence")) {
        if (evidence.is_object()) row.evidence.push_back(text(evidence, "description"));
    }
    const Json& available = member(device, "available");
    // A device counts as unavailable only when "available" is explicitly false. If the key is
    // absent, the device is not marked.
    if (available.is_boolean() && !available.get<bool>())
        row.unavailable = "its key cannot be read: " + text(device, "reason");
    return row;
}

// "kestrel-relay serve, pid 4242": the program and its subcommand, from the command line.
std::string processName(std::optional<pid_t> pid) {
    if (!pid) return "";
    // /proc/PID/cmdline separates arguments with NUL bytes, and the loop splits on them. With
    // "/usr/bin/kestrel-relay\0serve\0--json\0", the words give "kestrel-relay serve". The
    // trailing NUL leaves start equal to size, so no empty word is added. An unreadable file gives
    // just "pid N".
    std::ifstream file("/proc/" + std::to_string(*pid) + "/cmdline", std::ios::binary);
    const std::string line{std::istreambuf_iterator<char>(file), {}};
    std::vector<std::string> words;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = std::min(line.find('\0', start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    std::string name = words.empty() ? "" : std::filesystem::path(words[0]).filename().string();
    // A second word that starts with '-' is an option, not a subcommand, and is left out.
    if (words.size() > 1 && !words[1].empty() && words[1].front() != '-') name += " " + words[1];
    return (name.empty() ? "" : name + ", ") + "pid " + std::to_string(*pid);
}

Json answered(control::ControlClient& client, const Json& request) {
    Json answer = control::request(client, request, OtherRelay::answerTime);
    // Any reply with an "error" key becomes a throw carrying that text. The exchange itself is
    // bounded by answerTime.
    if (answer.contains("error")) throw std::runtime_error(text(answer, "error"));
    return answer;
}

}  // namespace

RelayState relayStateFrom(const Json& status, const Json& devices) {
    RelayState state;
    state.isRunning = flag(status, "running");
    state.relayName = text(status, "relayName");
    if (const Json& pairing = member(status, "pairing"); pairing.is_object()) {
        state.pairingCode = text(pairing, "code");
        state.pairingForComputer = text(pairing, "kind") == "computer";
    }
    const Json& last = member(status, "lastPairing");
    // A failure message is kept only while no code is open and the last pairing failed, so a new
    // code replaces the old message.
    if (!state.pairingCode && last.is_object() && text(last, "result") == "failed")
        state.pairingMessage = text(last, "message");
    for (const Json& device : member(devices, "devices")) {
        if (device.is_object()) state.devices.push_back(deviceRowFrom(device));
    }
    const std::string inUse = text(member(status, "agent"), "inUse");
    if (!inUse.empty()) state.agentSocket = inUse;
    return state;
}

std::optional<RelayState> OtherRelay::read() {
    // Draining first drops a pairing connection whose code has ended before the state is read. The
    // four requests share one connection, and any of them can throw.
    followPairing();
    auto client = control::ControlClient::connect(controlSocket_);
    if (!client) return std::nullopt;
    const Json status = answered(*client, {{"command", "status"}});
    RelayState state = relayStateFrom(status, answered(*client, {{"command", "devices"}}));
    const Json custom = answered(*client, {{"command", "config-get"}, {"key", "socket-override"}});
    // A path the relay refused is shown in place of the stored one.
    state.socketOverride = refusedOverride_.value_or(text(custom, "value"));
    const Json hide = answered(*client, {{"command", "config-get"}, {"key", "hide-dock-icon"}});
    state.hideDockIcon = flag(hide, "value");
    state.otherRelay = controlSocket_;
    state.otherRelayProcess = processName(client->peerProcess());
    return state;
}

Json OtherRelay::ask(const Json& request) {
    auto client = control::ControlClient::connect(controlSocket_);
    if (!client) throw std::runtime_error("the relay at " + controlSocket_ + " has stopped");
    return answered(*client, request);
}

void OtherRelay::followPairing() {
    if (!pairing_) return;
    try {
        // Without waiting: what has not come yet is read at the next look.
        while (auto line = pairing_->receive(0)) {
            // A line carrying "result" is the end of the code, so the connection is let go.
            if (line->contains("result")) {
                pairing_.reset();
                return;
            }
        }
        // atEnd means the relay closed the connection with no result line.
        if (pairing_->atEnd()) pairing_.reset();
    } catch (const std::exception&) {
        pairing_.reset();  // the connection broke, and the code ended with it
    }
}

void OtherRelay::startPairing(PairingCodeKind kind) {
    auto client = control::ControlClient::connect(controlSocket_);
    if (!client) throw std::runtime_error("the relay at " + controlSocket_ + " has stopped");
    answered(*client, {{"command", "pair"},
                       {"seconds", RelayController::defaultPairingSeconds},
                       {"kind", pairingCodeKindName(kind)}});
    // A code this app opened before is replaced by the relay, which tells its end there.
    pairing_ = std::move(client);
}

void OtherRelay::cancelPairing() {
    // The cancel travels on its own connection. The pairing connection is dropped only after the
    // relay accepts it.
    ask({{"command", "cancel-pairing"}});
    pairing_.reset();
}

void OtherRelay::revoke(const std::string& deviceID) {
    ask({{"command", "revoke"}, {"device", deviceID}});
}

void OtherRelay::approve(const std::string& deviceID) {
    ask({{"command", "approve"}, {"device", deviceID}});
}

void OtherRelay::setSocketOverride(const std::string& path) {
    try {
        ask({{"command", "config-set"}, {"key", "socket-override"}, {"value", path}});
    } catch (const std::runtime_error&) {
        refusedOverride_ = path;
        throw;
    }
    refusedOverride_.reset();
}

void OtherRelay::setHideDockIcon(bool hide) {
    ask({{"command", "config-set"}, {"key", "hide-dock-icon"}, {"value", hide}});
}

// Returns the reply's "activity" member, or a null Json when the reply has none.
Json OtherRelay::activity() { return member(ask({{"command", "activity"}}), "activity"); }

}  // namespace kestrel
