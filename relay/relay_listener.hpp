#pragma once

// The relay's network side: accepts TCP connections, admits them (admission control closes the
// oldest unauthenticated ones at its caps; past a paired device's cap on its connections, its
// least recently used idle one goes), keeps the registry of open sessions and runs one session
// coroutine per connection (connection_session.hpp). The listener knows nothing of a session's
// steps beyond its first deadline: the preamble's.
//
// Everything here runs on the relay thread (the executor given at construction). Destroy the
// listener only after stop() and once the relay thread has finished its pending work (or the
// io_context is stopped): sessions refer to it, to the store, the delegate and the handler until
// they end.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/uuid.hpp"
#include "relay/admission_control.hpp"
#include "relay/agent_request_handler.hpp"
#include "relay/connection_session.hpp"
#include "relay/device_session_limit.hpp"
#include "relay/paired_device_store.hpp"
#include "relay/relay_listener_delegate.hpp"

namespace kestrel {

class RelayListener {
public:
    using Deadlines = ConnectionDeadlines;

    // Paired devices' requests go to requests; store and requests must outlive the listener's
    // sessions.
    RelayListener(asio::any_io_executor relayExecutor, PairedDeviceStore& store,
                  std::string relayName, AgentRequestHandler& requests);
    ~RelayListener();

    RelayListener(const RelayListener&) = delete;
    RelayListener& operator=(const RelayListener&) = delete;

    // Connections that arrive from now on report to delegate (null: none may pair).
    void setDelegate(RelayListenerDelegate* delegate) { delegate_ = delegate; }
    // For connections that arrive from now on.
    void setDeadlines(const Deadlines& deadlines) { deadlines_ = deadlines; }

    // Binds [::]:port (both IPv4 and IPv6; port 0 lets the system choose) and starts accepting.
    // Throws std::system_error when the port cannot be bound.
    void start(std::uint16_t port = 0);
    // Stops accepting and closes every session.
    void stop();
    // Closes the open sessions of one device (after it was revoked).
    void closeSessions(const UUID& deviceID);

    std::optional<std::uint16_t> port() const noexcept { return port_; }
    const std::string& relayName() const noexcept { return relayName_; }
    std::size_t sessionCount() const;

private:
    struct SessionRegistry;

    asio::awaitable<void> acceptLoop();
    // Files a new connection and starts its session.
    void admit(asio::ip::tcp::socket socket);
    // Each coroutine takes what it needs by value: GCC 12 mishandles lambda coroutines whose
    // captures outlive a co_await.
    asio::awaitable<void> runSession(std::shared_ptr<RelaySession> session, SessionContext context,
                                     std::shared_ptr<SessionRegistry> registry);

    asio::any_io_executor relayExecutor_;
    PairedDeviceStore& store_;
    std::string relayName_;
    AgentRequestHandler& requests_;
    RelayListenerDelegate* delegate_ = nullptr;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<std::uint16_t> port_;
    std::shared_ptr<SessionRegistry> sessions_;
    AdmissionControl admission_;
    DeviceSessionLimit deviceSessions_;
    Deadlines deadlines_;
};

}  // namespace kestrel
