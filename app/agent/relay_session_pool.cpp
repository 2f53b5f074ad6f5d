#include "app/agent/relay_session_pool.hpp"

#include <algorithm>

namespace kestrel::agent {

RelaySessionPool::RelaySessionPool(asio::any_io_executor executor, Open open)
    : open_(std::move(open)), sweepTimer_(std::move(executor)) {}

RelaySessionPool::~RelaySessionPool() { closeAll(); }

// Leases are built as named objects: GCC 12 destroys an awaited temporary inside a braced
// co_return twice.
asio::awaitable<RelaySessionPool::Lease> RelaySessionPool::take() {
    while (!idle_.empty()) {
        Lease lease{std::move(idle_.back().session), true};
        idle_.pop_back();
        // A restart or a revocation closes sessions on the relay's side.
        if (!lease.session.peerHasClosed()) co_return lease;
        lease.session.close();
    }
    RelayClient opened = co_await open_();
    Lease lease{std::move(opened), false};
    co_return lease;
}

void RelaySessionPool::giveBack(RelayClient session) {
    if (idle_.size() >= maxIdle) {
        // The longest idle goes: the most recent ones are the likeliest to be open still.
        idle_.front().session.close();
        idle_.pop_front();
    }
    idle_.push_back({std::move(session), Clock::now()});
    sweepLater();
}

void RelaySessionPool::closeAll() {
    for (Idle& idle : idle_) idle.session.close();
    idle_.clear();
    sweepTimer_.cancel();
    sweepScheduled_ = false;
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
    for (auto expired = idle_.begin(); expired != fresh; ++expired) expired->session.close();
    idle_.erase(idle_.begin(), fresh);
    sweepLater();
}

}  // namespace kestrel::agent
