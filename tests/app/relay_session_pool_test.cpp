// kestrel-agent's local socket in front of a real relay on loopback and a real ssh-agent started
// as users start it: local connections share the relay sessions kept open between requests, and
// a session the relay has closed since is replaced without the client seeing it.

#include "app/agent/agent_server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <sstream>

#include "protocol/ssh_agent_protocol.hpp"
#include "relay/relay_harness.hpp"
#include "support/child_process.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel::testing {
namespace {

using namespace SSHAgentProtocol;
using agent::AgentServer;
using agent::PairedRelay;
using agent::RelayLocator;

class RelaySessionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay_.startRelay("Desk");
        relay_.controller->setSocketOverride(agent_.socketPath());
        const PairingGrant grant = relay_.pairNewDevice("laptop");
        deviceID_ = grant.deviceID;
        RelayLocator locator(
            PairedRelay{"Desk", "127.0.0.1:" + std::to_string(relay_.port()), grant.deviceID,
                        std::chrono::system_clock::now()},
            grant.pskData, "laptop",
            [](const std::string&) -> std::vector<std::string> {
                throw std::runtime_error("no lookup in this test");
            },
            [](const UUID&, const std::string&) {}, log_);
        server_.emplace(relay_.io.get_executor(), std::move(locator), log_);
        server_->start(socketPath_);
    }

    void TearDown() override {
        server_->stop();
        relay_.drain();
    }

    // One local client's connection: one request, its reply, and the connection closes, as an
    // ssh-add run makes it.
    asio::awaitable<Bytes> ask(Bytes request) {
        asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({socketPath_}, asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        Bytes reply(4);
        co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
        const std::size_t length = std::size_t{reply[0]} << 24 | std::size_t{reply[1]} << 16 |
                                   std::size_t{reply[2]} << 8 | reply[3];
        reply.resize(4 + length);
        co_await asio::async_read(socket, asio::buffer(reply.data() + 4, length),
                                  asio::use_awaitable);
        co_return reply;
    }

    // How many keys a new local connection lists; 0 for the agent failure reply, with the log.
    std::size_t keysListed() { return keysIn(relay_.run(ask(encodeRequestIdentities()))); }

    std::size_t keysIn(const Bytes& reply) {
        if (reply == encodeFailure()) {
            ADD_FAILURE() << "a failure reply; kestrel-agent said: " << log_.str();
            return 0;
        }
        return decodeIdentitiesAnswer(deframe(reply)->body).size();
    }

    std::size_t relaySessions() const { return relay_.controller->listener()->sessionCount(); }

    const SSHAgentFixture agent_{{SSHKeyType::ed25519}, SSHAgentStart::forking};
    RelayHarness relay_;
    TemporaryDirectory directory_;
    const std::string socketPath_ = (directory_.path() / "agent.sock").string();
    UUID deviceID_;
    std::ostringstream log_;
    std::optional<AgentServer> server_;
};

// Forty ssh-add runs in a row, more than the relay lets a stranger start handshakes at once,
// make one relay session; sixty-four at once, far more than the unauthenticated connections the
// relay keeps from one address, make at most eight, all served and kept for the next burst.
TEST_F(RelaySessionPoolTest, LocalConnectionsShareTheRelaySessionsKeptOpen) {
    for (int run = 0; run < 40; ++run) ASSERT_EQ(keysListed(), 1u) << "run " << run;
    EXPECT_EQ(relaySessions(), 1u);

    std::vector<std::optional<Bytes>> replies(64);
    for (std::optional<Bytes>& reply : replies) {
        asio::co_spawn(
            relay_.io,
            [&]() -> asio::awaitable<void> { reply = co_await ask(encodeRequestIdentities()); },
            asio::detached);
    }
    relay_.runUntil([&] {
        return std::all_of(replies.begin(), replies.end(),
                           [](const auto& r) { return r.has_value(); });
    });
    for (const std::optional<Bytes>& reply : replies) EXPECT_EQ(keysIn(*reply), 1u);
    EXPECT_GE(relaySessions(), 1u);
    EXPECT_LE(relaySessions(), 8u);
    const std::size_t kept = relaySessions();
    for (int run = 0; run < 8; ++run) keysListed();
    EXPECT_EQ(relaySessions(), kept) << "the next requests open no new session";
    EXPECT_EQ(log_.str(), "");
}

// A relay restarted on the same port has closed the session kept open: the next request goes
// through a new one. A revoked device's next request fails, and the log says why.
TEST_F(RelaySessionPoolTest, ASessionTheRelayClosedIsReplacedAndARevocationIsTold) {
    ASSERT_EQ(keysListed(), 1u);
    const std::uint16_t port = relay_.port();
    relay_.stopRelay();
    relay_.startRelay("Desk", port);
    relay_.controller->setSocketOverride(agent_.socketPath());
    EXPECT_EQ(keysListed(), 1u);
    EXPECT_EQ(log_.str(), "");

    relay_.controller->revoke(deviceID_);
    relay_.drain();
    EXPECT_EQ(relay_.run(ask(encodeRequestIdentities())), encodeFailure());
    EXPECT_NE(log_.str().find("the relay no longer knows this device (revoked?); pair again"),
              std::string::npos)
        << log_.str();
}

}  // namespace
}  // namespace kestrel::testing
