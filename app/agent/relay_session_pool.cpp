#include "app/agent/relay_session_pool.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace kestrel::agent {

RelaySessionPool::RelaySessionPool(asio::any_io_executor executor, Open open)
    : open_(std::move(open)), sweepTimer_(std::move(executor)) {}

RelaySessionPool::~RelaySessionPool() { closeAll(); }

// Leases are built as named objects: GCC 12 destroys an awaited temporary inside a braced
// co_return twice.
asio::awaitable<RelaySessionPool::Lease> RelaySessionPool::take() {
    for (;;) {
        while (!idle_.empty()) {
            Lease lease{std::move(idle_.back().session), true, generation_};
            idle_.pop_back();
            // A restart or a revocation closes sessions on the relay's side.
            if (!lease.session.peerHasClosed()) co_return lease;
            lease.session.close();
            --sessions_;
        }
        if (sessions_ < maxSessions) break;
        co_await waitForAPlace();
    }
    ++sessions_;
    // Opened under the identity in use now, whatever happens while it opens.
    const std::uint64_t generation = generation_;
    std::optional<RelayClient> opened;
    try {
        opened.emplace(co_await open_());
    } catch (...) {
        --sessions_;
        wakeWaiters();
        throw;
    }
    Lease lease{std::move(*opened), false, generation};
    co_return lease;
}

void RelaySessionPool::giveBack(Lease lease) {
    if (lease.generation != generation_) {
        drop(lease.session);
        return;
    }
    idle_.push_back({std::move(lease.session), Clock::now()});
    sweepLater();
    wakeWaiters();
}

void RelaySessionPool::drop(RelayClient& session) {
    session.close();
    --sessions_;
    wakeWaiters();
}

void RelaySessionPool::closeAll() {
    closeIdle(idle_.begin(), idle_.end());
    sweepTimer_.cancel();
    sweepScheduled_ = false;
}

void RelaySessionPool::retire() {
    ++generation_;
    closeAll();
    wakeWaiters();
}

void RelaySessionPool::closeIdle(std::list<Idle>::iterator first, std::list<Idle>::iterator last) {
    for (auto idle = first; idle != last; ++idle) {
        idle->session.close();
        --sessions_;
    }
    idle_.erase(first, last);
}

asio::awaitable<void> RelaySessionPool::waitForAPlace() {
    asio::steady_timer wake(sweepTimer_.get_executor(), Clock::time_point::max());
    const auto entry = waiters_.insert(waiters_.end(), &wake);
    // Also when the wait ends with the coroutine destroyed: the list must not keep the timer.
    struct Unlist {
        std::list<asio::steady_timer*>& waiters;
        std::list<asio::steady_timer*>::iterator entry;
        ~Unlist() { waiters.erase(entry); }
    } unlist{waiters_, entry};
    std::error_code woken;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
}

void RelaySessionPool::wakeWaiters() {
    // All of them look again; those that find no place wait again. There are never many.
    for (asio::steady_timer* waiter : waiters_) waiter->cancel();
}

void RelaySessionPool::sweepLater() {
    if (sweepScheduled_ || idle_.empty()) return;
    sweepScheduled_ = true;
    sweepTimer_.expires_at(idle_.front().since + idleLimit);
    sweepTimer_.async_wait([this](const std::error_code& error) {
        // Cancelled: the pool is closing or gone, and nothing of it may be touched.
        if (error) return;
        sweepScheduled_ = false;
        sweep();
    });
}

void RelaySessionPool::sweep() {
    const Clock::time_point now = Clock::now();
    const auto fresh = std::find_if(idle_.begin(), idle_.end(), [now](const Idle& idle) {
        return now - idle.since < idleLimit;
    });
    closeIdle(idle_.begin(), fresh);
    sweepLater();
}

}  // namespace kestrel::agent
