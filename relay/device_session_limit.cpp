/*
 * Keeps each paired device within its limit of authenticated sessions, holding them by weak_ptr
 * under the device ID. One counter, advanced by admit and requestEnded, stamps each use. Once a
 * device is at the limit, admit gives up its least recently stamped idle session.
 */
#include "relay/device_session_limit.hpp"

#include <algorithm>

namespace kestrel {

DeviceSessionLimit::DeviceSessionLimit(std::size_t limit)
    : limit_(std::max<std::size_t>(1, limit)) {}

std::shared_ptr<RelaySession> DeviceSessionLimit::admit(
    const std::shared_ptr<RelaySession>& session) {
    // A session without a device ID is never counted, so nothing is ever closed for it.
    if (!session->deviceID) return nullptr;
    session->lastUsed = ++uses_;
    auto& sessions = byDevice_[*session->deviceID];
    // Ended sessions are dropped first, so only live ones take up the limit.
    std::erase_if(sessions, [](const std::weak_ptr<RelaySession>& weak) { return weak.expired(); });
    if (sessions.size() < limit_) {
        sessions.push_back(session);
        return nullptr;
    }
    // At most limit_ entries: a scan costs less than keeping them ordered by use on every
    // request.
    auto victim = sessions.end();
    // Starts at the newcomer's stamp, which was just taken and is the highest, so any idle session
    // beats it. Example: limit 2, idle A at 3, busy B at 5, newcomer at 7: A is returned and the
    // newcomer takes its place.
    std::uint64_t oldest = session->lastUsed;
    for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) {
        const auto other = entry->lock();
        if (!other->handlingRequest && other->lastUsed < oldest) {
            oldest = other->lastUsed;
            victim = entry;
        }
    }
    // Every counted session has a request in flight, so the newcomer is refused and never counted.
    if (victim == sessions.end()) return session;
    std::shared_ptr<RelaySession> closed = victim->lock();
    sessions.erase(victim);
    sessions.push_back(session);
    return closed;
}

void DeviceSessionLimit::leave(const RelaySession& session) {
    if (!session.deviceID) return;
    const auto device = byDevice_.find(*session.deviceID);
    if (device == byDevice_.end()) return;
    std::erase_if(device->second, [&](const std::weak_ptr<RelaySession>& weak) {
        const auto other = weak.lock();
        return !other || other.get() == &session;
    });
    if (device->second.empty()) byDevice_.erase(device);
}

std::size_t DeviceSessionLimit::sessionsOf(const UUID& deviceID) const {
    const auto device = byDevice_.find(deviceID);
    return device == byDevice_.end() ? 0 : device->second.size();
}

}  // namespace kestrel
