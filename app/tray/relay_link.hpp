#pragma once

// The relay as the tray reaches it, through one interface whichever process runs it: the
// control commands (control_protocol.hpp) and the watch, answered in this process by the relay
// the tray runs, or through the control socket of the relay another process runs
// (`kestrel-relay serve`, the systemd user unit). Every event the tray shows comes through
// the watch; nothing is polled. Relay thread only.

#include <nlohmann/json.hpp>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/relay/control_client.hpp"
#include "app/tray/relay_state.hpp"

namespace kestrel {

class RelayRuntime;
namespace control {
class FaceFeed;
}

class RelayLink {
public:
    // One event of the watch, as control_protocol.hpp describes.
    using EventSink = std::function<void(const nlohmann::json& event)>;

    virtual ~RelayLink() = default;

    // Carries out one control request. Throws std::runtime_error with the relay's one-line
    // reason when it refuses, or when it cannot be reached.
    virtual nlohmann::json request(const nlohmann::json& request) = 0;
};

// The relay this process runs.
class LocalRelayLink final : public RelayLink {
public:
    // The sink is told the state at once, before this returns.
    LocalRelayLink(asio::any_io_executor executor, RelayRuntime& runtime, EventSink sink);
    ~LocalRelayLink() override;

    nlohmann::json request(const nlohmann::json& request) override;

private:
    RelayRuntime& runtime_;
    std::unique_ptr<control::FaceFeed> feed_;
};

// The relay another process of this user runs, through its control socket: the watch on one
// connection read by the relay thread's event loop, and each request on a connection of its
// own, bounded by answerTime. A code opened here is held on its connection until it ends,
// since the relay cancels a code whose requester goes away, as it does for `kestrel-relay pair`.
class SocketRelayLink final : public RelayLink {
public:
    // How long an answer may take before the other relay counts as stuck.
    static constexpr std::chrono::milliseconds answerTime{3'000};

    // Starts watching; none when nobody answers at the control socket (the relay stopped, or
    // has not opened it yet). Throws std::runtime_error when it cannot be trusted or answers
    // wrongly. closed is called, on the relay thread, when the watch ends.
    static std::unique_ptr<SocketRelayLink> watch(asio::io_context& io, std::string controlSocket,
                                                  EventSink sink, std::function<void()> closed);
    ~SocketRelayLink() override;

    nlohmann::json request(const nlohmann::json& request) override;

    const std::string& controlSocket() const noexcept { return controlSocket_; }
    // "kestrel-relay serve, pid 4242": what runs the relay, as far as it can be told.
    const std::string& process() const noexcept { return process_; }

private:
    SocketRelayLink(asio::io_context& io, std::string controlSocket, EventSink sink,
                    std::function<void()> closed);
    void readEvents();

    std::string controlSocket_;
    std::string process_;
    EventSink sink_;
    std::function<void()> closed_;
    asio::local::stream_protocol::socket watch_;
    std::optional<control::ControlClient> pairing_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What the panel shows, from a "state" event (or the "face-state" answer). Launch at login,
// errors and which process runs the relay are the tray's own to fill in.
RelayState relayStateFrom(const nlohmann::json& state);

// One row of recent activity (time, device, request, result) from an entry of the "activity"
// answer or event.
std::vector<std::string> activityRowFrom(const nlohmann::json& entry);

}  // namespace kestrel
