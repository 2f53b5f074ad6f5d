#pragma once

// The local SSH agent socket that kestrel-agent serves: each request from ssh, ssh-add or
// ssh-keygen travels to the paired relay as an agentRequest and the relay's answer comes back.
// Each request takes a relay session from the pool (opened by the RelayLocator when none is
// idle) and gives it back with its reply; requests on one local connection are answered in
// order. A pairing that replaced the one in use (RelayLocator::rereadPairing) is taken up before
// the next request, and the sessions of the old identity are closed. Whatever cannot reach the
// relay is answered with the agent failure message, so ssh falls back to other keys, and one line
// on standard error says why. Runs on one io_context thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/agent/relay_locator.hpp"
#include "app/agent/relay_session_pool.hpp"
#include "relay/relay_client.hpp"

namespace kestrel::agent {

class AgentServer {
public:
    // Agent messages larger than this are refused; real requests and replies are far smaller.
    static constexpr std::size_t maxMessage = 256 * 1024;

    AgentServer(asio::any_io_executor executor, RelayLocator locator, std::ostream& log);

    // Binds the socket (0600) at path and starts accepting. A socket left there by an agent that
    // is gone is replaced; a socket that still accepts connections, or anything else at path, is
    // left alone and std::runtime_error says so in one line.
    void start(const std::string& path);
    void stop();

private:
    using LocalSocket = asio::local::stream_protocol::socket;

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serveClient(std::shared_ptr<LocalSocket> client);
    asio::awaitable<Bytes> forward(Bytes request);
    asio::awaitable<void> exchange(RelayClient& relay, Bytes request, Bytes& reply);
    void report(const std::string& problem);

    asio::any_io_executor executor_;
    RelayLocator locator_;
    RelaySessionPool sessions_;
    std::ostream& log_;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::string path_;
    std::string lastProblem_;
};

}  // namespace kestrel::agent
