#pragma once

// Authenticated relay sessions kept open between requests. A session carries one request at a
// time and holds nothing of the local client that used it last, so any local connection may
// take any idle one: a loop of ssh runs, git on many repositories or Ansible's forks then cost
// one handshake each burst, not one per connection, and never meet the rationing the relay
// keeps for handshakes from strangers. Idle sessions are closed after idleLimit, and at most
// maxIdle are kept; more run at once when more clients ask at once. One io_context thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>

#include "relay/relay_client.hpp"

namespace kestrel::agent {

class RelaySessionPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds idleLimit{30};
    static constexpr std::size_t maxIdle = 8;

    // Opens a new authenticated session, or throws.
    using Open = std::function<asio::awaitable<RelayClient>()>;

    RelaySessionPool(asio::any_io_executor executor, Open open);
    ~RelaySessionPool();
    RelaySessionPool(const RelaySessionPool&) = delete;
    RelaySessionPool& operator=(const RelaySessionPool&) = delete;

    struct Lease {
        RelayClient session;
        // Taken from the idle ones: the relay may have closed it since without it showing yet.
        bool reused = false;
    };
    // The session used most recently among those the relay has not closed, or a new one (which
    // throws what open throws).
    asio::awaitable<Lease> take();
    // A session whose last request ended with its reply, free for the next one.
    void giveBack(RelayClient session);
    void closeAll();

    std::size_t idleCount() const noexcept { return idle_.size(); }

private:
    struct Idle {
        RelayClient session;
        Clock::time_point since;
    };

    void sweepLater();
    void sweep();

    Open open_;
    // The most recently used last. A list: sessions can be moved from but not assigned.
    std::list<Idle> idle_;
    asio::steady_timer sweepTimer_;
    bool sweepScheduled_ = false;
};

}  // namespace kestrel::agent
