#pragma once

// How many authenticated connections one paired device may hold open at once. A paired device is
// trusted with the agent's keys, not with the relay's memory and descriptors: without a cap one
// device (a held one too, whose requests are all refused) could open connections until the
// relay runs out of either. Relay thread only.
//
// The cap is 16. kestrel-agent keeps at most eight sessions (app/agent/relay_session_pool) and a
// phone one or two; sixteen leaves a kestrel-agent that lost all its sessions without noticing
// (a suspend, a network change: the relay still holds the other ends, and authenticated
// connections have no deadline) room for a full pool of new ones beside the stale ones.
//
// Past the cap, the device's least recently used idle connection makes room for the new one. A
// stale connection is idle and has not been used since it went stale, so it is the one that goes;
// refusing the newcomer instead would lock the device out for as long as its stale connections
// stay open, which may be forever. kestrel-agent checks a kept session before it uses it
// (RelayClient::peerHasClosed) and opens another for one the relay closed. Only when every other
// connection of the device has a request in flight is the newcomer the one closed: no client
// waits on more than sixteen answers at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/uuid.hpp"
#include "relay/relay_session.hpp"

namespace kestrel {

class DeviceSessionLimit {
public:
    static constexpr std::size_t defaultLimit = 16;

    // A limit below 1 counts as 1: the new connection itself always needs a place.
    explicit DeviceSessionLimit(std::size_t limit = defaultLimit);

    // session (its deviceID set) has authenticated and counts for its device until leave().
    // Returns the connection that must be closed to keep the device within the limit (it no
    // longer counts), or null. It may be session itself. The caller closes it.
    std::shared_ptr<RelaySession> admit(const std::shared_ptr<RelaySession>& session);
    // The session ended. Sessions that do not count (never admitted, or made room) are ignored.
    void leave(const RelaySession& session);

    // Around each request: a connection with a request in flight is never the one to make room,
    // and of the idle ones the least recently used goes first. Two stores, no lookup.
    void requestStarted(RelaySession& session) noexcept { session.handlingRequest = true; }
    void requestEnded(RelaySession& session) noexcept {
        session.handlingRequest = false;
        session.lastUsed = ++uses_;
    }

    std::size_t sessionsOf(const UUID& deviceID) const;
    std::size_t limit() const noexcept { return limit_; }

private:
    std::size_t limit_;
    std::uint64_t uses_ = 0;
    // Each device's counted sessions; never more than limit_.
    std::unordered_map<UUID, std::vector<std::weak_ptr<RelaySession>>> byDevice_;
};

}  // namespace kestrel
