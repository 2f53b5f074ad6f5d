#include "app/agent/agent_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/common/private_socket.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay/stream_messages.hpp"

namespace kestrel::agent {
namespace {

// Another agent (this program or ssh-agent) still answering on the path: taking its name would
// cut off whoever uses it.
bool socketIsServed(const std::string& path) {
    asio::io_context io;
    asio::local::stream_protocol::socket probe(io);
    std::error_code error;
    probe.connect(asio::local::stream_protocol::endpoint(path), error);
    return !error;
}

void removeStaleSocket(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    if (!S_ISSOCK(status.st_mode))
        throw std::runtime_error(path + " exists and is not a socket; choose another --socket");
    if (socketIsServed(path)) {
        throw std::runtime_error("an agent is already serving " + path +
                                 " (stop it first, or choose another --socket)");
    }
    ::unlink(path.c_str());
}

}  // namespace

AgentServer::AgentServer(asio::any_io_executor executor, RelayLocator locator, std::ostream& log)
    : executor_(std::move(executor)),
      locator_(std::move(locator)),
      sessions_(executor_, [this] { return locator_.connect(); }),
      log_(log) {}

void AgentServer::start(const std::string& path) {
    removeStaleSocket(path);
    asio::local::stream_protocol::acceptor acceptor = cli::bindPrivateSocket(executor_, path);
    path_ = path;
    acceptor_.emplace(std::move(acceptor));
    asio::co_spawn(executor_, acceptLoop(), asio::detached);
}

void AgentServer::stop() {
    if (!acceptor_ || !acceptor_->is_open()) return;
    std::error_code ignored;
    acceptor_->close(ignored);
    ::unlink(path_.c_str());
    sessions_.closeAll();
}

asio::awaitable<void> AgentServer::acceptLoop() {
    for (;;) {
        std::error_code error;
        LocalSocket socket =
            co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (error) {
            co_await cli::pauseAfterAcceptError();
            continue;
        }
        if (!cli::peerIsThisUser(socket)) continue;
        asio::co_spawn(executor_, serveClient(std::make_shared<LocalSocket>(std::move(socket))),
                       asio::detached);
    }
}

asio::awaitable<void> AgentServer::serveClient(std::shared_ptr<LocalSocket> client) {
    Bytes pending;
    std::error_code ignored;  // a socket that cannot be switched fails its first read instead
    client->non_blocking(true, ignored);  // for writeAtOnce
    for (;;) {
        // Bytes after the request (a client that does not wait for replies) stay pending.
        const PrefixedRead read = co_await readPrefixed(*client, pending, maxMessage);
        if (read.size == 0) break;
        Bytes request(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(read.size));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(read.size));
        const Bytes reply = co_await forward(std::move(request));
        if (co_await writeAtOnce(*client, reply)) break;
    }
}

namespace {

// The relay ended a session that sat idle (a restart, a revocation) before its end showed: the
// request never reached it, and a new session says what the relay makes of this device now.
bool closedWhileIdle(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        const std::error_code code = error.code();
        return code == RelayIOError::closed || code == asio::error::eof ||
               code == asio::error::connection_reset || code == asio::error::broken_pipe;
    } catch (...) {
        return false;  // not the transport: the relay answered, or this side failed
    }
}

}  // namespace

asio::awaitable<Bytes> AgentServer::forward(Bytes request) {
    Bytes reply;
    std::optional<std::string> problem;
    for (bool retried = false;; retried = true) {
        // A pairing replaced since the last request is used from this one on; the sessions kept
        // open are of the old identity, which the relay may revoke at any moment.
        if (locator_.rereadPairing()) sessions_.retire();
        std::optional<RelaySessionPool::Lease> lease;
        std::exception_ptr failure;
        try {
            lease.emplace(co_await sessions_.take());
            co_await exchange(lease->session, request, reply);
        } catch (const RelayNotReached& notReached) {
            problem = notReached.what();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!problem && !failure) {
            sessions_.giveBack(std::move(*lease));
            lastProblem_.clear();
            co_return reply;
        }
        if (lease) sessions_.drop(lease->session);
        if (failure && lease && lease->reused && !retried && closedWhileIdle(failure)) continue;
        if (failure) problem = describeRelayFailure(RelayStep::request, failure);
        break;
    }
    report(*problem);
    co_return SSHAgentProtocol::encodeFailure();
}

asio::awaitable<void> AgentServer::exchange(RelayClient& client, Bytes request, Bytes& reply) {
    // Running out of time closes the connection, which ends the request at once: cheaper for
    // every request than racing it against a timer.
    struct Deadline {
        bool expired = false;
        bool over = false;
    };
    const auto state = std::make_shared<Deadline>();
    asio::steady_timer deadline(executor_, replyLimit);
    deadline.async_wait([state, &client](const std::error_code& error) {
        if (error || state->over) return;
        state->expired = true;
        client.close();
    });
    std::exception_ptr failure;
    try {
        reply = co_await client.agentRequest(request);
    } catch (...) {
        failure = std::current_exception();
    }
    state->over = true;
    deadline.cancel();
    if (state->expired) throw std::system_error(asio::error::timed_out);
    if (failure) std::rethrow_exception(failure);
}

void AgentServer::report(const std::string& problem) {
    // One line per change of trouble, not one per request: ssh asks many times in a row.
    if (problem == lastProblem_) return;
    lastProblem_ = problem;
    const PairedRelay& relay = locator_.relay();
    log_ << "kestrel-agent: relay \u201C" << relay.relayName << "\u201D at " << relay.address
         << problem << std::endl;
}

}  // namespace kestrel::agent
