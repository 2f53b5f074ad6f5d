#pragma once

// What one face (a tray, or a program watching the control socket) is told of the relay: the
// state at once and after each change, one activity event per answered request, and the
// signature notice and sign questions as they come and go. The events are the lines of the
// control socket's "watch" (control_protocol.hpp), whether the face runs in the relay's
// process or in another. Relay thread only.

#include <nlohmann/json.hpp>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace kestrel {
class RelayController;
}

namespace kestrel::control {

class ControlCommands;
class FaceNotices;

class FaceFeed {
public:
    using Sink = std::function<void(const nlohmann::json& event)>;

    // Tells the sink the state now, and what is on screen, before returning. hasPanel: the
    // face has a window that "show-panel" brings forward.
    FaceFeed(asio::any_io_executor executor, RelayController& controller, ControlCommands& commands,
             FaceNotices& faces, Sink sink, bool hasPanel);
    ~FaceFeed();
    FaceFeed(const FaceFeed&) = delete;
    FaceFeed& operator=(const FaceFeed&) = delete;

private:
    void changed();

    asio::any_io_executor executor_;
    RelayController& controller_;
    ControlCommands& commands_;
    FaceNotices& faces_;
    Sink sink_;
    int observer_ = 0;
    int watcher_ = 0;
    // A burst of changes (every connection touches its device) makes one state event.
    bool stateQueued_ = false;
    // Lets a queued state event know that the feed is gone.
    std::shared_ptr<FaceFeed*> self_;
};

}  // namespace kestrel::control
