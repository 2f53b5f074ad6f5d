#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "protocol/uuid.hpp"

namespace kestrel {

// The agent requests accepted from paired devices and not yet answered, each of which can be
// ended from the moment it is accepted: a revoke, or the relay stopping, reaches a request
// wherever it waits (the notice's lead time, the user's answer, the agent), and the request
// then never goes on to the agent. The waits themselves are woken at once; the request sees
// why it was ended at its next step. Relay thread only.
//
// Owned through a std::shared_ptr (see create): a Registration held by a coroutine frame that
// is destroyed after its owner does nothing.
class PendingRequests : public std::enable_shared_from_this<PendingRequests> {
public:
    enum class EndCause { deviceRevoked, relayStopped };

    struct Request {
        std::optional<UUID> deviceID;
        std::optional<EndCause> ended;
        asio::steady_timer pause;  // the wait in progress, if any

        Request(std::optional<UUID> device, const asio::any_io_executor& executor)
            : deviceID(std::move(device)), pause(executor) {}
    };

    // One request, known here while the registration lives, however its coroutine ends.
    class [[nodiscard]] Registration {
    public:
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

        // Why the request was ended; none while it may go on.
        std::optional<EndCause> ended() const noexcept { return request_->ended; }
        // Waits for duration, or less when the request is ended meanwhile (or was already).
        asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) const;

    private:
        friend class PendingRequests;
        Registration(std::weak_ptr<PendingRequests> owner, std::uint64_t id,
                     std::shared_ptr<Request> request)
            : owner_(std::move(owner)), id_(id), request_(std::move(request)) {}

        std::weak_ptr<PendingRequests> owner_;
        std::uint64_t id_;
        std::shared_ptr<Request> request_;
    };

    static std::shared_ptr<PendingRequests> create(asio::any_io_executor relayExecutor) {
        return std::shared_ptr<PendingRequests>(new PendingRequests(std::move(relayExecutor)));
    }

    Registration add(std::optional<UUID> deviceID);
    // Ends the chosen requests: each sees cause from now on, and a wait in progress ends.
    void end(const std::function<bool(const Request&)>& which, EndCause cause);

private:
    explicit PendingRequests(asio::any_io_executor relayExecutor)
        : relayExecutor_(std::move(relayExecutor)) {}

    asio::any_io_executor relayExecutor_;
    std::map<std::uint64_t, std::shared_ptr<Request>> requests_;
    std::uint64_t nextID_ = 0;
};

}  // namespace kestrel
