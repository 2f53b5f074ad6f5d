/*
 * Caps unauthenticated sessions, in all and per source address, by evicting the oldest session to
 * make room, and rate-limits handshakes per source with token buckets. sessions_ maps each session
 * to its source and admission order, and bySource_ maps each source to its sessions keyed by that
 * order; admit and leave keep the two in step. admit returns the sessions it evicted, and a
 * refused handshake costs no token.
 */
#include "relay/admission_control.hpp"

#include <algorithm>

#include "relay/network_source.hpp"

namespace kestrel {

AdmissionControl::AdmissionControl(Limits limits) : limits_(limits) {
    // A cap of 0 would make admit evict from an empty map; with at least 1, eviction happens only
    // when a session exists.
    limits_.maxUnauthenticated = std::max<std::size_t>(1, limits_.maxUnauthenticated);
    limits_.maxUnauthenticatedPerSource =
        std::max<std::size_t>(1, limits_.maxUnauthenticatedPerSource);
}

std::vector<AdmissionControl::SessionID> AdmissionControl::admit(SessionID id,
                                                                 const asio::ip::address& address) {
    // Admitting a known id again replaces its entry rather than counting it twice.
    leave(id);
    const asio::ip::address source = connectionSource(address);
    std::vector<SessionID> evicted;
    if (const auto own = bySource_.find(source);
        own != bySource_.end() && own->second.size() >= limits_.maxUnauthenticatedPerSource) {
        evicted.push_back(evictOldest(own));
    }
    // Runs after the per-source eviction, so one admission can evict two sessions.
    if (sessions_.size() >= limits_.maxUnauthenticated) {
        evicted.push_back(evictOldest(busiestSource()));
    }
    // The counter gives a strict age order within and across sources, oldest first.
    const std::uint64_t order = nextOrder_++;
    sessions_.emplace(id, Entry{source, order});
    bySource_[source].emplace(order, id);
    return evicted;
}

void AdmissionControl::leave(SessionID id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    const auto source = bySource_.find(found->second.source);
    source->second.erase(found->second.order);
    // Empty queues are dropped, so busiestSource can read begin() of every queue.
    if (source->second.empty()) bySource_.erase(source);
    sessions_.erase(found);
}

std::size_t AdmissionControl::unauthenticatedFrom(const asio::ip::address& address) const {
    const auto found = bySource_.find(connectionSource(address));
    return found == bySource_.end() ? 0 : found->second.size();
}

AdmissionControl::SessionID AdmissionControl::evictOldest(
    std::map<asio::ip::address, Queue>::iterator source) {
    // Copied first, because leave may erase the queue this iterator points into.
    const SessionID victim = source->second.begin()->second;
    leave(victim);
    return victim;
}

// Called only while sessions are counted, so there is at least one source. Linear in the
// number of sources, which the total cap bounds.
std::map<asio::ip::address, AdmissionControl::Queue>::iterator AdmissionControl::busiestSource() {
    auto busiest = bySource_.begin();
    for (auto source = bySource_.begin(); source != bySource_.end(); ++source) {
        const std::size_t count = source->second.size();
        const std::size_t most = busiest->second.size();
        // Ties go to the source whose oldest session is older: A with orders {3,7} and B with
        // {2,9} picks B.
        if (count > most ||
            (count == most && source->second.begin()->first < busiest->second.begin()->first)) {
            busiest = source;
        }
    }
    return busiest;
}

bool AdmissionControl::takeHandshake(const asio::ip::address& address, Clock::time_point now) {
    // Resetting the threshold to twice the remaining count keeps the cost of cleanup in proportion
    // to the number of buckets.
    if (buckets_.size() >= cleanupAt_) {
        forgetFullBuckets(now);
        cleanupAt_ = std::max(bucketsBeforeCleanup, 2 * buckets_.size());
    }
    auto [entry, added] =
        buckets_.try_emplace(connectionSource(address), Bucket{limits_.handshakeBurst, now});
    Bucket& bucket = entry->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.refilledAt).count();
    // With burst 5, rate 0.5 and 0 tokens, 4 seconds later this gives 2, and taking one leaves 1.
    bucket.tokens =
        std::min(limits_.handshakeBurst, bucket.tokens + elapsed * limits_.handshakesPerSecond);
    bucket.refilledAt = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

void AdmissionControl::returnHandshake(const asio::ip::address& address) {
    const auto bucket = buckets_.find(connectionSource(address));
    if (bucket == buckets_.end()) return;  // full again, and forgotten
    bucket->second.tokens = std::min(limits_.handshakeBurst, bucket->second.tokens + 1);
}

void AdmissionControl::forgetFullBuckets(Clock::time_point now) {
    // A bucket that would be full by now matches a new one, so forgetting it changes no answer.
    std::erase_if(buckets_, [&](const auto& entry) {
        const double elapsed = std::chrono::duration<double>(now - entry.second.refilledAt).count();
        return entry.second.tokens + elapsed * limits_.handshakesPerSecond >=
               limits_.handshakeBurst;
    });
}

}  // namespace kestrel
