/*
 * Feeds one face the relay's state. The constructor sends the current state, then registers with
 * FaceNotices for notice and question events and with the controller for relay events. Activity
 * events go to the sink at once, while state changes are merged into a single posted state event.
 * The destructor nulls the shared self pointer before unregistering, so a state event still queued
 * finds no feed.
 */
#include "app/relay/face_feed.hpp"

#include <asio/post.hpp>

#include <variant>

#include "app/relay/control_commands.hpp"
#include "app/relay/face_notices.hpp"
#include "relay/relay_controller.hpp"

namespace kestrel::control {

FaceFeed::FaceFeed(asio::any_io_executor executor, RelayController& controller,
                   ControlCommands& commands, FaceNotices& faces, Sink sink, bool hasPanel)
    : executor_(std::move(executor)),
      controller_(controller),
      commands_(commands),
      faces_(faces),
      sink_(std::move(sink)),
      self_(std::make_shared<FaceFeed*>(this)) {
    sink_(commands_.faceState());
    watcher_ = faces_.addWatcher([this](const nlohmann::json& event) { sink_(event); }, hasPanel);
    observer_ = controller_.addObserver([this](const RelayEvent& event) {
        // Turned-away connections change nothing a face shows, and come in floods.
        if (std::holds_alternative<ConnectionRefused>(event)) return;
        if (const auto* handled = std::get_if<RequestHandled>(&event))
            sink_(ControlCommands::activityEvent(handled->activity));
        changed();
    });
}

FaceFeed::~FaceFeed() {
    *self_ = nullptr;
    controller_.removeObserver(observer_);
    faces_.removeWatcher(watcher_);
}

void FaceFeed::changed() {
    if (stateQueued_) return;
    stateQueued_ = true;
    // The posted handler holds a weak pointer, not this. Once the destructor has nulled *self_, or
    // self_ is freed, the handler gets null and drops the event instead of touching a destroyed
    // feed.
    asio::post(executor_, [self = std::weak_ptr<FaceFeed*>(self_)] {
        const auto alive = self.lock();
        FaceFeed* feed = alive ? *alive : nullptr;
        if (feed == nullptr) return;
        feed->stateQueued_ = false;
        feed->sink_(feed->commands_.faceState());
    });
}

}  // namespace kestrel::control
