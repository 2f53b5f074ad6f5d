/*
 * Keeps the unanswered agent requests by id, each with a timer that end() cancels so a pause in
 * progress wakes early. add hands out a Registration holding the request and a weak link back; its
 * destructor drops the entry only while the registry still exists. Relay thread only.
 */
#include "relay/pending_requests.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace kestrel {

PendingRequests::Registration::~Registration() {
    // A moved-from Registration has a null request_, so only the last holder erases the entry.
    if (const auto owner = owner_.lock(); owner && request_) owner->requests_.erase(id_);
}

asio::awaitable<void> PendingRequests::Registration::pause(
    std::chrono::steady_clock::duration duration) const {
    // Checked and started with no suspension in between, so an end cannot fall between them.
    if (request_->ended) co_return;
    request_->pause.expires_after(duration);
    std::error_code ignored;
    // The operation_aborted error that end() causes is swallowed; the caller reads ended()
    // afterwards.
    co_await request_->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

PendingRequests::Registration PendingRequests::add(std::optional<UUID> deviceID) {
    auto request = std::make_shared<Request>(std::move(deviceID), relayExecutor_);
    const std::uint64_t id = nextID_++;
    requests_.emplace(id, request);
    return Registration(weak_from_this(), id, std::move(request));
}

void PendingRequests::end(const std::function<bool(const Request&)>& which, EndCause cause) {
    for (const auto& [id, request] : requests_) {
        // An already ended request keeps its first cause.
        if (request->ended || !which(*request)) continue;
        request->ended = cause;
        request->pause.cancel();
    }
}

}  // namespace kestrel
