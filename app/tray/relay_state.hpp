#pragma once

// What the tray shows of the relay: a copy made on the relay thread and handed to the UI, which
// never reads a relay object itself. Qt-free, so that it is built and tested with the relay.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "protocol/date.hpp"

namespace kestrel {

struct DeviceRow {
    std::string deviceID;  // the UUID's text
    std::string displayName;
    std::optional<Date> lastUsedAt;
    // Held by the pairing defence until the user allows it; evidence says why, one line each.
    bool held = false;
    std::vector<std::string> evidence;
    // Why the device cannot connect now (its key cannot be read, or it is revoked and the revoke
    // is not saved yet), or empty.
    std::string unavailable;
    // Its settings: each sign request waits for the user; the keys it may use (SHA256
    // fingerprints; none: every key of the agent).
    bool asksBeforeSigning = false;
    std::optional<std::vector<std::string>> allowedKeys;

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// A key of the agent, as the panel lists it for a device's settings.
struct AgentKey {
    std::string fingerprint;
    std::string comment;

    friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

struct RelayState {
    bool isRunning = false;
    // Why the relay is not running, when a start failed; empty otherwise.
    std::string startError;
    // Why the user's last action could not be carried out, until the next one; empty otherwise.
    std::string problem;
    std::string relayName;
    // How the relay is advertised on the local network (DNS-SD), as `kestrel-relay status`
    // says it: "advertised as “Desk”", "waiting for avahi-daemon", …
    std::string advertising;
    std::optional<std::string> pairingCode;
    // The open code is for a computer with kestrel-agent (CPace only).
    bool pairingForComputer = false;
    // When the open code stops working.
    std::optional<Date> pairingExpiresAt;
    // How the last pairing window ended, while no new one is open: which device paired, or why
    // none did ("" when none ended yet, or its device was revoked since).
    std::string pairingMessage;
    // Lines worth the user's attention, as `kestrel-relay status` lists them under "Warning:".
    std::vector<std::string> warnings;
    std::vector<DeviceRow> devices;
    // The connections open to this process's relay now: paired devices' sessions (kestrel-agent
    // keeps several) and handshakes under way. Quitting closes them. 0 when another process
    // runs the relay: quitting here leaves those alone.
    std::size_t connections = 0;
    // False while the relay another process runs does not answer: its devices, agent socket
    // and settings are not known then.
    bool stateKnown = true;
    std::string socketOverride;
    // The agent socket requests go to now, or none when none is found.
    std::optional<std::string> agentSocket;
    bool launchAtLogin = false;
    bool hideDockIcon = false;
    // The control socket of the relay another process runs, when this state was read through
    // it; empty when the relay runs in this process.
    std::string otherRelay;
    // That process, as far as it can be told ("kestrel-relay serve, pid 4242"), or empty.
    std::string otherRelayProcess;

    bool hasHeldDevice() const;
    friend bool operator==(const RelayState&, const RelayState&) = default;
};

}  // namespace kestrel
