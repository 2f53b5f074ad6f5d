// A device revoked while its sign request waits out the notice's lead time, through the whole
// relay on loopback: the revoke closes the connection and ends the request where it waits, so
// the real ssh-agent behind the relay is never asked to sign (for a key added with `ssh-add -c`,
// or a hardware key, that would put the agent's prompt in front of the user after the revoke).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <optional>

#include "protocol/ssh_agent_protocol.hpp"
#include "recording_agent_proxy.hpp"
#include "relay_harness.hpp"
#include "support/child_process.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel::testing {
namespace {

using namespace SSHAgentProtocol;

// One request: its reply lands in `reply`, or `closed` is set when the relay closes the
// connection instead. The client and both results must outlive the coroutine.
asio::awaitable<void> requestOrClose(RelayClient& client, Bytes message,
                                     std::optional<Bytes>& reply, bool& closed) {
    try {
        reply = co_await client.agentRequest(message);
    } catch (const std::system_error&) {
        closed = true;
    }
}

TEST(RevokeDuringSignTest, ADeviceRevokedInTheLeadTimeGetsNothingSignedAndItsConnectionCloses) {
    const SSHAgentFixture agent;
    const TemporaryDirectory sockets;
    RelayHarness relay;
    relay.startRelay();
    const RecordingAgentProxy proxy(relay.io, sockets.path() / "agent.sock", agent.socketPath());
    relay.controller->setSocketOverride(proxy.socketPath());
    const PairingGrant grant = relay.pairNewDevice("Phone");
    RelayClient client = relay.run(relay.openPaired(grant.deviceID, grant.pskData));
    const auto keys = decodeIdentitiesAnswer(
        deframe(relay.run(client.agentRequest(encodeRequestIdentities())))->body);
    ASSERT_EQ(keys.size(), 1u);

    std::optional<Bytes> reply;
    bool closed = false;
    asio::co_spawn(relay.io,
                   requestOrClose(client, encodeSignRequest(keys[0].keyBlob, toBytes("data"), {}),
                                  reply, closed),
                   asio::detached);
    relay.runUntil([&] { return relay.notices.isShowing(); });
    relay.controller->revoke(grant.deviceID);
    relay.runUntil([&] { return closed || reply.has_value(); });
    EXPECT_TRUE(closed) << "a revoked device got a reply";

    const auto& entries = relay.controller->activity().entries();
    relay.runUntil([&] { return entries.size() == 2; });
    EXPECT_EQ(entries.back().kind, ActivityKind::sign);
    EXPECT_EQ(entries.back().result, ActivityResult::refused);
    EXPECT_EQ(entries.back().reason, "not signed: the device was revoked");
    EXPECT_EQ(proxy.signRequests(), 0u) << "the agent was asked to sign for a revoked device";
    EXPECT_EQ(proxy.requestTypes().size(), 1u) << "only the list of keys reached the agent";
    EXPECT_FALSE(relay.notices.isShowing());
}

}  // namespace
}  // namespace kestrel::testing
