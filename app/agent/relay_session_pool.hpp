#pragma once

// Authenticated relay sessions kept open between requests. A session carries one request at a
// time and holds nothing of the local client that used it last, so any local connection may
// take any idle one: a loop of ssh runs, git on many repositories or Ansible's forks then cost
// one handshake each burst, not one per connection, and never meet the rationing the relay
// keeps for handshakes from strangers. Idle sessions are closed after idleLimit. At most
// maxSessions exist at once, idle or in use: a client that finds them all busy waits for one
// to come back rather than open another, since the relay keeps only a few unauthenticated
// connections per address and closes the oldest beyond them, so a burst of handshakes from
// one computer would cut its own short. One io_context thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "relay/relay_client.hpp"

namespace kestrel::agent {

class RelaySessionPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds idleLimit{30};
    static constexpr std::size_t maxSessions = 8;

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
        // Sessions opened before the last retire() are not kept once given back.
        std::uint64_t generation = 0;
    };
    // The session used most recently among those the relay has not closed, or a new one (which
    // throws what open throws), or, while maxSessions are in use, the first one given back or
    // dropped. Every lease ends in giveBack or drop.
    asio::awaitable<Lease> take();
    // A session whose last request ended with its reply, free for the next one (closed instead
    // when it was retired meanwhile).
    void giveBack(Lease lease);
    // A session that failed: closed, and its place freed for a new one.
    void drop(RelayClient& session);
    void closeAll();
    // The sessions opened so far are of an identity no longer in use (the pairing was
    // replaced): the idle ones are closed now, those in use or being opened as they come back.
    void retire();

    std::size_t idleCount() const noexcept { return idle_.size(); }
    // Idle, in use and being opened.
    std::size_t sessionCount() const noexcept { return sessions_; }

private:
    struct Idle {
        RelayClient session;
        Clock::time_point since;
    };

    void sweepLater();
    void sweep();
    void closeIdle(std::list<Idle>::iterator first, std::list<Idle>::iterator last);
    asio::awaitable<void> waitForAPlace();
    void wakeWaiters();

    Open open_;
    // The most recently used last. A list: sessions can be moved from but not assigned.
    std::list<Idle> idle_;
    asio::steady_timer sweepTimer_;
    bool sweepScheduled_ = false;
    std::size_t sessions_ = 0;
    std::uint64_t generation_ = 0;
    // The timers of the clients waiting for a place, each cancelled to wake it.
    std::list<asio::steady_timer*> waiters_;
};

}  // namespace kestrel::agent
