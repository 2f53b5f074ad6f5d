#include "relay/relay_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <vector>

#include "protocol/cpace_pairing.hpp"
#include "relay/relay_session.hpp"
#include "relay/sleep_for.hpp"

namespace kestrel {

// The open sessions, so that stop() and a revocation can close them. Shared with each session's
// coroutine, which removes itself when it ends, even if that happens after the listener is gone.
struct RelayListener::SessionRegistry {
    std::map<std::uint64_t, std::weak_ptr<RelaySession>> sessions;
    std::uint64_t nextID = 0;

    void closeAll(const std::function<bool(const RelaySession&)>& which) {
        for (auto& [id, weak] : sessions) {
            if (auto session = weak.lock(); session && which(*session)) session->close();
        }
    }

    // Ends sessions that admission control gave up for newer connections.
    void evict(const std::vector<std::uint64_t>& ids) {
        for (const std::uint64_t id : ids) {
            const auto found = sessions.find(id);
            if (found == sessions.end()) continue;
            if (auto session = found->second.lock()) session->abort();
        }
    }
};

RelayListener::RelayListener(asio::any_io_executor relayExecutor, PairedDeviceStore& store,
                             std::string relayName, AgentRequestHandler& requests)
    : relayExecutor_(std::move(relayExecutor)),
      store_(store),
      relayName_(CPacePairing::sentRelayName(relayName)),
      requests_(requests),
      sessions_(std::make_shared<SessionRegistry>()) {}

RelayListener::~RelayListener() { stop(); }

void RelayListener::start(std::uint16_t port) {
    asio::ip::tcp::acceptor acceptor(relayExecutor_);
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::v6_only(false));
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    acceptor_.emplace(std::move(acceptor));
    asio::co_spawn(relayExecutor_, acceptLoop(), asio::detached);
}

void RelayListener::stop() {
    if (acceptor_) {
        std::error_code ignored;
        acceptor_->close(ignored);
    }
    sessions_->closeAll([](const RelaySession&) { return true; });
}

void RelayListener::closeSessions(const UUID& deviceID) {
    sessions_->closeAll([&](const RelaySession& session) { return session.deviceID == deviceID; });
}

std::size_t RelayListener::sessionCount() const {
    std::size_t count = 0;
    for (const auto& [id, weak] : sessions_->sessions) count += weak.expired() ? 0 : 1;
    return count;
}

asio::awaitable<void> RelayListener::acceptLoop() {
    for (;;) {
        std::error_code error;
        asio::ip::tcp::socket socket =
            co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (error) {
            // Out of descriptors or a connection reset before it was accepted: wait a moment
            // rather than spin on an error that will come straight back.
            co_await sleepFor(std::chrono::milliseconds(100));
            continue;
        }
        admit(std::move(socket));
    }
}

void RelayListener::admit(asio::ip::tcp::socket socket) {
    std::error_code ignored;
    const asio::ip::address address = socket.remote_endpoint(ignored).address();
    // Every message goes out in one write and waits for its answer: Nagle's algorithm could
    // only hold a reply back until the client's delayed acknowledgement.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const std::uint64_t id = sessions_->nextID++;
    // A full cap closes older unauthenticated connections, never the new one.
    sessions_->evict(admission_.admit(id, address));
    auto session = std::make_shared<RelaySession>(std::move(socket), address, id);
    session->countedUnauthenticated = true;
    RelaySession::armDeadline(session, deadlines_.preamble);
    sessions_->sessions.emplace(id, session);
    const SessionContext context{store_,    delegate_,  admission_, deviceSessions_,
                                 requests_, relayName_, deadlines_};
    asio::co_spawn(relayExecutor_, runSession(std::move(session), context, sessions_),
                   asio::detached);
}

asio::awaitable<void> RelayListener::runSession(std::shared_ptr<RelaySession> session,
                                                SessionContext context,
                                                std::shared_ptr<SessionRegistry> registry) {
    const std::uint64_t id = session->id;
    co_await runConnectionSession(session, context);
    registry->sessions.erase(id);
    if (session->countedUnauthenticated) admission_.leave(id);
    deviceSessions_.leave(*session);
}

}  // namespace kestrel
