#pragma once

// The relay that another process of this user runs (`kestrel-relay serve`, or a second tray),
// while it holds the single-instance lock: read and worked through its control socket, as the
// CLI does. Relay thread only. Every call is a short blocking exchange on a local socket that
// the other relay answers from its memory, bounded by answerTime.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "app/relay/control_client.hpp"
#include "app/tray/relay_state.hpp"
#include "relay/relay_listener_delegate.hpp"

namespace kestrel {

class OtherRelay {
public:
    // How long an answer may take before the other relay counts as stuck.
    static constexpr std::chrono::milliseconds answerTime{3'000};

    explicit OtherRelay(std::string controlSocket) : controlSocket_(std::move(controlSocket)) {}

    const std::string& controlSocket() const noexcept { return controlSocket_; }

    // Its state now, launchAtLogin aside (that is this app's own); none when nobody answers at
    // the control socket (the relay stopped, or has not opened it yet). Throws
    // std::runtime_error when it answers wrongly or too late.
    std::optional<RelayState> read();

    // Each throws std::runtime_error with the other relay's one-line reason when it refuses,
    // or when it cannot be reached.
    //
    // Opens a code for 120 seconds on a connection held until the code ends: the other relay
    // cancels a code whose requester goes away, as it does for `kestrel-relay pair`.
    void startPairing(PairingCodeKind kind);
    void cancelPairing();
    void revoke(const std::string& deviceID);
    void approve(const std::string& deviceID);
    void setSocketOverride(const std::string& path);
    void setHideDockIcon(bool hide);
    // The "activity" entries of the control socket, oldest first.
    nlohmann::json activity();

private:
    nlohmann::json ask(const nlohmann::json& request);
    // Reads what has come on the pairing connection, and lets it go once the code ended.
    void followPairing();

    std::string controlSocket_;
    std::optional<control::ControlClient> pairing_;
    // A custom socket path the other relay refused (not absolute, say), shown in place of the
    // stored one until an edit is taken: the field must not undo the user's typing.
    std::optional<std::string> refusedOverride_;
};

// A RelayState from the control socket's answers to "status" and "devices".
RelayState relayStateFrom(const nlohmann::json& status, const nlohmann::json& devices);

}  // namespace kestrel
