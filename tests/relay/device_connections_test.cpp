// What a paired device can make the relay spend: a connection per frame it leaves unfinished,
// and connections without end.

#include "relay/device_session_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/pairing.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay_harness.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel::testing {
namespace {

// The policy alone: which connection of a device makes room for its newest. Each step names a
// session (a number), what happens to it, and which session must be closed as a result.
enum class Step { authenticate, startRequest, endRequest, leave };

struct LimitStep {
    int session;
    int device;
    Step step;
    int closed = -1;  // for authenticate: the session to close, -1 for none
};

struct LimitCase {
    const char* name;
    std::size_t limit;
    std::vector<LimitStep> steps;
};

TEST(DeviceSessionLimit, TheLeastRecentlyUsedIdleConnectionMakesRoom) {
    using enum Step;
    const LimitCase cases[] = {
        {"within the limit nothing closes", 3, {{0, 0, authenticate}, {1, 0, authenticate}}},
        {"past it, the first to authenticate when none was used since",
         2,
         {{0, 0, authenticate}, {1, 0, authenticate}, {2, 0, authenticate, 0}}},
        {"a connection used since goes after one left idle",
         2,
         {{0, 0, authenticate},
          {1, 0, authenticate},
          {0, 0, startRequest},
          {0, 0, endRequest},
          {2, 0, authenticate, 1}}},
        {"a connection with a request in flight never goes",
         2,
         {{0, 0, authenticate},
          {1, 0, authenticate},
          {0, 0, startRequest},
          {2, 0, authenticate, 1},
          {3, 0, authenticate, 2}}},
        {"every other connection busy: the newest goes",
         2,
         {{0, 0, authenticate},
          {1, 0, authenticate},
          {0, 0, startRequest},
          {1, 0, startRequest},
          {2, 0, authenticate, 2},
          {1, 0, endRequest},
          {3, 0, authenticate, 1}}},
        {"devices are counted apart",
         1,
         {{0, 0, authenticate}, {1, 1, authenticate}, {2, 1, authenticate, 1}}},
        {"a connection that ended frees its place; one closed for room is not counted twice",
         2,
         {{0, 0, authenticate},
          {1, 0, authenticate},
          {0, 0, leave},
          {2, 0, authenticate},
          {3, 0, authenticate, 1},
          {1, 0, leave},
          {4, 0, authenticate, 2}}},
        {"a limit of 0 counts as 1", 0, {{0, 0, authenticate}, {1, 0, authenticate, 0}}},
    };
    asio::io_context io;
    const UUID devices[] = {UUID::random(), UUID::random()};
    for (const LimitCase& row : cases) {
        DeviceSessionLimit limit(row.limit);
        std::vector<std::shared_ptr<RelaySession>> sessions;
        for (const LimitStep& step : row.steps) {
            while (sessions.size() <= static_cast<std::size_t>(step.session)) {
                sessions.push_back(std::make_shared<RelaySession>(
                    asio::ip::tcp::socket(io), asio::ip::address_v4::loopback(), sessions.size()));
            }
            RelaySession& session = *sessions[step.session];
            switch (step.step) {
                case authenticate: {
                    session.deviceID = devices[step.device];
                    const auto closed = limit.admit(sessions[step.session]);
                    EXPECT_EQ(closed ? static_cast<int>(closed->id) : -1, step.closed)
                        << row.name << ": session " << step.session;
                    break;
                }
                case startRequest: limit.requestStarted(session); break;
                case endRequest: limit.requestEnded(session); break;
                case leave: limit.leave(session); break;
            }
            EXPECT_LE(limit.sessionsOf(devices[step.device]), std::max<std::size_t>(1, row.limit))
                << row.name;
        }
    }
}

// The relay's resident memory in KiB, as the kernel counts it.
std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// Both ends of every connection live in this process.
void allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < wanted) GTEST_SKIP() << "only " << limit.rlim_cur << " descriptors";
}

// Devices stored as pairing would store them, and their connections over loopback TCP to a relay
// that lends a real ssh-agent.
class DeviceConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.startRelay();
        harness_.controller->setSocketOverride(agent_.socketPath());
    }

    PairedDevice addDevice(const std::string& name, bool held = false) {
        PairedDevice device(UUID::random(), name, Pairing::generateLongTermPSK(),
                            std::chrono::system_clock::now());
        harness_.controller->store().add(
            device, held ? std::vector<PairingEvidence>{{}} : std::vector<PairingEvidence>{});
        return device;
    }

    RelayClient open(const PairedDevice& device) {
        return harness_.run(harness_.openPaired(device.deviceID, device.pskData));
    }

    // The number of keys the agent lists through this connection; 0 when the relay answers
    // with a failure, as it does every request of a held device.
    std::size_t listedKeys(RelayClient& client) {
        const Bytes answer =
            harness_.run(client.agentRequest(SSHAgentProtocol::encodeRequestIdentities()));
        const Bytes body = SSHAgentProtocol::deframe(answer)->body;
        if (SSHAgentProtocol::messageType(body) != SSHAgentMessageType::identitiesAnswer) return 0;
        return SSHAgentProtocol::decodeIdentitiesAnswer(body).size();
    }

    // Runs the relay thread until it has nothing more to do.
    void settle() {
        for (int quiet = 0; quiet < 3;) quiet = harness_.io.poll() == 0 ? quiet + 1 : 0;
    }

    std::vector<std::string> refusals() const {
        std::vector<std::string> reasons;
        for (const RelayEvent& event : harness_.events) {
            if (const auto* refused = std::get_if<ConnectionRefused>(&event))
                reasons.push_back(refused->reason);
        }
        return reasons;
    }

    SSHAgentFixture agent_;
    RelayHarness harness_;
};

// 63 devices with 16 connections each, every connection authenticated and then stalled inside a
// frame whose header announces the largest payload: the relay holds what arrived, not what was
// announced, while another device's requests are answered.
TEST_F(DeviceConnectionsTest, AThousandStalledFramesCostWhatArrivedNotWhatWasAnnounced) {
    allowDescriptors(4096);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::size_t devices = 63;
    const std::size_t perDevice = DeviceSessionLimit::defaultLimit;
    const PairedDevice served = addDevice("Served");
    std::vector<PairedDevice> stalling;
    for (std::size_t i = 0; i < devices; ++i) stalling.push_back(addDevice("Stalling"));

    const std::size_t before = residentKiB();
    std::vector<RelayClient> connections;
    for (const PairedDevice& device : stalling) {
        for (std::size_t i = 0; i < perDevice; ++i) connections.push_back(open(device));
    }
    settle();
    const std::size_t opened = residentKiB();
    const Bytes stalledFrame{0x00, 0x08, 0x00, 0x00, 0xAB, 0xCD};  // 524,288 announced, 2 sent
    for (RelayClient& connection : connections)
        asio::write(connection.socket(), asio::buffer(stalledFrame));
    settle();
    RelayClient other = open(served);
    EXPECT_EQ(listedKeys(other), 1u);
    settle();
    const std::size_t stalled = residentKiB();

    EXPECT_EQ(harness_.controller->listener()->sessionCount(), connections.size() + 1);
    EXPECT_TRUE(refusals().empty()) << "within every device's cap: " << refusals().front();
    std::printf(
        "RSS %zu KiB at the start, +%zu KiB with %zu connections open, +%zu KiB more "
        "once each stalled in a frame\n",
        before, opened - before, connections.size(), stalled - opened);
    // Both ends of every connection live in this process, under AddressSanitizer, so the
    // connections themselves cost far more here than in the relay (bench/relay_bench measures
    // that); the frames must cost what arrived. Sized for what was announced they would cost
    // 504 MiB.
    EXPECT_LT(stalled - opened, 64u * 1024)
        << "KiB more for " << connections.size() << " stalled frames";
    for (RelayClient& connection : connections) EXPECT_FALSE(connection.peerHasClosed());
}

// A device past its cap, as kestrel-agent is after losing its sessions without noticing: the
// relay closes the connection it used least recently and serves the new one. A held device,
// whose requests are all refused, is capped all the same.
TEST_F(DeviceConnectionsTest, PastTheCapTheLeastRecentlyUsedIdleConnectionMakesRoom) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held device" : "device");
        harness_.events.clear();
        const PairedDevice device = addDevice("Laptop", held);
        std::vector<RelayClient> connections;
        for (std::size_t i = 0; i < DeviceSessionLimit::defaultLimit; ++i)
            connections.push_back(open(device));
        // The first is used again, so the second is now the least recently used.
        EXPECT_EQ(listedKeys(connections.front()), held ? 0u : 1u);
        settle();
        EXPECT_TRUE(refusals().empty());

        RelayClient newest = open(device);
        settle();
        EXPECT_EQ(listedKeys(newest), held ? 0u : 1u);
        for (std::size_t i = 0; i < connections.size(); ++i)
            EXPECT_EQ(connections[i].peerHasClosed(), i == 1) << "connection " << i;
        ASSERT_EQ(refusals().size(), 1u);
        EXPECT_NE(refusals().front().find(device.deviceID.uuidString()), std::string::npos);
        EXPECT_NE(refusals().front().find("least recently used idle"), std::string::npos)
            << refusals().front();
        EXPECT_EQ(listedKeys(connections.front()), held ? 0u : 1u) << "still served";

        for (RelayClient& connection : connections) connection.close();
        newest.close();
        settle();
    }
}

}  // namespace
}  // namespace kestrel::testing
