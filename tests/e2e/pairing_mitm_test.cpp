// A man in the middle of kestrel-agent's pairing, against a real `kestrel-relay serve` lending a
// real ssh-agent. The user opens a code on the relay and types it into `kestrel-agent pair`,
// which reaches the attacker first (on the path, or through an advertisement under the relay's
// name). The attacker takes kestrel-agent's CPace share, asks the real relay for pairing through
// the phone's exchange under the same device name, finds the code from the server hello, takes
// the grant, then answers kestrel-agent's CPace with the code it found and hands it the same
// device ID and key: kestrel-agent would then use the attacker's address, and the attacker the
// user's agent.
//
// The rule that stops it: a phone's code is six digits and a computer's eight, so kestrel-agent
// refuses a phone's code before it sends anything, and the relay takes a computer's code in CPace
// only. With a computer's code the attacker gets no server hello to search and has one guess.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/connection_preamble.hpp"
#include "protocol/cpace_pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/pairing_grant.hpp"
#include "protocol/relay_envelope.hpp"
#include "protocol/secure_channel.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "support/blocking_frames.hpp"
#include "support/child_process.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

int listenOnLoopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the attacker cannot listen");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int connectToLoopback(std::uint16_t port) {
    const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(connection);
        throw std::runtime_error("the attacker cannot reach the relay");
    }
    const timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return connection;
}

struct Socket {
    int fd;
    ~Socket() { ::close(fd); }
};

// The attacker, listening where kestrel-agent was told the relay is; one connection at a time.
//
// Its offline search is stood in for by one check: the code the relay showed is tried against
// the server hello, as the search's one hit would be (bench/pairing_takeover finds it in
// 0.1-0.4 s, inside the relay's confirm deadline). Without a server hello there is nothing to
// check it against, so the attacker knows nothing the real search would not.
class ManInTheMiddle {
public:
    ManInTheMiddle(std::uint16_t relayPort, std::string codeTheSearchWouldFind)
        : relayPort_(relayPort),
          searchResult_(std::move(codeTheSearchWouldFind)),
          listener_(listenOnLoopback(port_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ManInTheMiddle() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    ManInTheMiddle(const ManInTheMiddle&) = delete;
    ManInTheMiddle& operator=(const ManInTheMiddle&) = delete;

    std::uint16_t port() const { return port_; }

    struct Outcome {
        int connectionsFromTheDevice = 0;
        bool gotCPaceShare = false;
        bool gotServerHello = false;  // from the real relay, through the phone's exchange
        bool tookGrant = false;       // a device key of its own from the real relay
        bool handedGrantOn = false;   // kestrel-agent accepted the stolen pairing
        std::size_t keysListed = 0;   // with the stolen key, through the real relay
        std::string relayRefused;     // how the relay ended the attacker's pairing, if it did
    };
    Outcome outcome() const {
        const std::lock_guard lock(mutex_);
        return outcome_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1) continue;
            const Socket device{::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)};
            if (device.fd < 0) continue;
            update([](Outcome& o) { ++o.connectionsFromTheDevice; });
            const timeval limit{5, 0};
            ::setsockopt(device.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            try {
                attack(device.fd);
            } catch (const std::exception&) {
                // kestrel-agent or the relay went away: the attack ends there.
            }
        }
    }

    void attack(int device) {
        const Bytes preambleBytes = receiveFrame(device);
        const ConnectionPreamble preamble = ConnectionPreamble::deserialize(preambleBytes);
        if (!CPacePairing::requestsExchange(preamble)) return;
        const Bytes clientShare = receiveFrame(device);
        update([](Outcome& o) { o.gotCPaceShare = true; });

        const std::optional<PairingGrant> stolen = pairWithTheRelay(preamble.clientName);
        // With no code found, the best left is one online guess at kestrel-agent.
        const std::string code =
            stolen ? searchResult_ : std::string(Pairing::computerCodeLength, '0');
        const std::string relayName = stolen ? stolen->relayName : "Desk";
        const CPacePairing::RelayResponse response =
            CPacePairing::respond(code, preamble.clientName, relayName, preambleBytes, clientShare);
        sendFrame(device, response.relayShare);
        SecureChannel channel(SecureChannel::Role::server, response.psk);
        sendFrame(device, channel.serverReceiveClientHello(receiveFrame(device)));
        channel.serverReceiveClientConfirm(receiveFrame(device));
        const PairingGrant grant =
            stolen ? *stolen
                   : PairingGrant(UUID::random(), Pairing::generateLongTermPSK(), relayName);
        sendFrame(
            device,
            channel.seal(
                RelayEnvelope(RelayMessageType::pairingGrant, grant.serialized(), 1).serialized()));
        channel.open(receiveFrame(device));
        update([](Outcome& o) { o.handedGrantOn = true; });
    }

    // The phone's exchange with the real relay under kestrel-agent's device name; the grant when
    // the relay answered with a server hello (and the search found the code), then what the
    // stolen key lists.
    std::optional<PairingGrant> pairWithTheRelay(const std::string& deviceName) {
        const Socket relay{connectToLoopback(relayPort_)};
        SecureChannel channel(SecureChannel::Role::client, Pairing::bootstrapPSK(searchResult_));
        sendFrame(
            relay.fd,
            ConnectionPreamble(ConnectionMode::pairing, std::nullopt, deviceName).serialized());
        sendFrame(relay.fd, channel.clientHello());
        Bytes serverHello;
        try {
            serverHello = receiveFrame(relay.fd);
        } catch (const std::runtime_error& refused) {
            update([&](Outcome& o) { o.relayRefused = refused.what(); });
            return std::nullopt;
        }
        update([](Outcome& o) { o.gotServerHello = true; });
        sendFrame(relay.fd, channel.clientReceiveServerHello(serverHello));
        const RelayEnvelope envelope =
            RelayEnvelope::deserialize(channel.open(receiveFrame(relay.fd)));
        PairingGrant grant = PairingGrant::deserialize(envelope.payload);
        sendFrame(relay.fd,
                  channel.seal(RelayEnvelope(RelayMessageType::pairingAck, {}, 1).serialized()));
        update([](Outcome& o) { o.tookGrant = true; });
        const std::size_t listed = listKeys(grant, deviceName);
        update([&](Outcome& o) { o.keysListed = listed; });
        return grant;
    }

    std::size_t listKeys(const PairingGrant& grant, const std::string& deviceName) {
        const Socket relay{connectToLoopback(relayPort_)};
        SecureChannel channel(SecureChannel::Role::client, SymmetricKey(grant.pskData));
        sendFrame(
            relay.fd,
            ConnectionPreamble(ConnectionMode::paired, grant.deviceID, deviceName).serialized());
        sendFrame(relay.fd, channel.clientHello());
        sendFrame(relay.fd, channel.clientReceiveServerHello(receiveFrame(relay.fd)));
        sendFrame(relay.fd,
                  channel.seal(RelayEnvelope(RelayMessageType::agentRequest,
                                             SSHAgentProtocol::encodeRequestIdentities(), 1)
                                   .serialized()));
        const RelayEnvelope reply =
            RelayEnvelope::deserialize(channel.open(receiveFrame(relay.fd)));
        const auto answer = SSHAgentProtocol::deframe(reply.payload);
        if (!answer || answer->body.empty() ||
            answer->body[0] != static_cast<std::uint8_t>(SSHAgentMessageType::identitiesAnswer))
            return 0;
        return SSHAgentProtocol::decodeIdentitiesAnswer(answer->body).size();
    }

    template <typename Change>
    void update(Change change) {
        const std::lock_guard lock(mutex_);
        change(outcome_);
    }

    std::uint16_t relayPort_;
    std::string searchResult_;
    std::uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Outcome outcome_;
    std::thread thread_;
};

class PairingManInTheMiddleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        const auto side = [&](const std::string& name) {
            return environmentWith({{"HOME", home_.path().string()},
                                    {"XDG_CONFIG_HOME", (home_.path() / name / "config").string()},
                                    {"XDG_DATA_HOME", (home_.path() / name / "data").string()},
                                    {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                                    {"SSH_AUTH_SOCK", agent_.socketPath()}});
        };
        relayEnvironment_ = side("relay");
        clientEnvironment_ = side("client");
        relay_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTREL_RELAY, "serve", "--json", "--name", "Desk"},
            relayEnvironment_);
        relayPort_ = Json::parse(relay_->readLine().value())["port"].get<std::uint16_t>();
    }

    // `kestrel-relay pair`, left waiting as the user leaves it; its first line.
    Json openCode(const std::vector<std::string>& options) {
        std::vector<std::string> command{KESTREL_RELAY, "pair", "--json"};
        command.insert(command.end(), options.begin(), options.end());
        pair_ = std::make_unique<ChildProcess>(command, relayEnvironment_);
        return Json::parse(pair_->readLine().value());
    }

    ProcessOutput kestrelAgentPair(std::uint16_t port, const std::string& code) {
        return runProcess({KESTREL_AGENT, "pair", "--relay", "127.0.0.1:" + std::to_string(port),
                           "--name", "laptop", "--code", code},
                          clientEnvironment_);
    }

    Json devices() {
        return Json::parse(
            runOrThrow({KESTREL_RELAY, "devices", "--json"}, relayEnvironment_).standardOutput);
    }

    SSHAgentFixture agent_{{SSHKeyType::ed25519}, SSHAgentStart::forking};
    TemporaryDirectory home_;
    std::vector<std::string> relayEnvironment_;
    std::vector<std::string> clientEnvironment_;
    std::unique_ptr<ChildProcess> relay_;
    std::uint16_t relayPort_ = 0;
    std::unique_ptr<ChildProcess> pair_;
};

// A phone's code: kestrel-agent refuses it before it connects, so the attacker never has a share
// to answer, and nothing lists the agent's keys.
TEST_F(PairingManInTheMiddleTest, APhonesCodeIsRefusedBeforeTheAttackerGetsAnything) {
    const std::string code = openCode({})["code"];
    ASSERT_EQ(code.size(), Pairing::phoneCodeLength);
    ManInTheMiddle attacker(relayPort_, code);
    const ProcessOutput refused = kestrelAgentPair(attacker.port(), code);
    EXPECT_EQ(refused.exitStatus, 2) << refused.standardError;
    EXPECT_NE(refused.standardError.find("`kestrel-relay pair --computer`"), std::string::npos)
        << refused.standardError;
    const ManInTheMiddle::Outcome outcome = attacker.outcome();
    EXPECT_EQ(outcome.connectionsFromTheDevice, 0);
    EXPECT_FALSE(outcome.handedGrantOn);
    EXPECT_EQ(outcome.keysListed, 0u);
    EXPECT_TRUE(runProcess({KESTREL_AGENT, "list", "--json"}, clientEnvironment_)
                    .standardOutput.starts_with("[]"));
    EXPECT_TRUE(devices()["devices"].empty()) << devices().dump();
}

// A computer's code: the relay closes the attacker's plain exchange before any server hello, so
// there is nothing to search; its one guess at kestrel-agent fails. The code stays open, and
// kestrel-agent then pairs directly, held, with the refused exchange named.
TEST_F(PairingManInTheMiddleTest, AComputersCodeLeavesTheAttackerNothingToSearch) {
    const std::string code = openCode({"--computer"})["code"];
    ASSERT_EQ(code.size(), Pairing::computerCodeLength);
    {
        ManInTheMiddle attacker(relayPort_, code);
        const ProcessOutput failed = kestrelAgentPair(attacker.port(), code);
        EXPECT_EQ(failed.exitStatus, 1);
        EXPECT_NE(failed.standardError.find("did not accept this code"), std::string::npos)
            << failed.standardError;
        const ManInTheMiddle::Outcome outcome = attacker.outcome();
        EXPECT_EQ(outcome.connectionsFromTheDevice, 1);
        EXPECT_TRUE(outcome.gotCPaceShare);
        EXPECT_FALSE(outcome.gotServerHello);
        EXPECT_EQ(outcome.relayRefused, "closed");
        EXPECT_FALSE(outcome.tookGrant);
        EXPECT_FALSE(outcome.handedGrantOn);
        EXPECT_EQ(outcome.keysListed, 0u);
    }
    EXPECT_TRUE(runProcess({KESTREL_AGENT, "list", "--json"}, clientEnvironment_)
                    .standardOutput.starts_with("[]"));
    EXPECT_TRUE(devices()["devices"].empty()) << devices().dump();

    const ProcessOutput paired = kestrelAgentPair(relayPort_, code);
    ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
    const Json ended = Json::parse(pair_->readLine().value());
    EXPECT_EQ(ended["result"], "paired");
    EXPECT_EQ(ended["held"], true) << ended.dump();
    EXPECT_NE(ended.dump().find("127.0.0.1"), std::string::npos) << ended.dump();
}

}  // namespace
}  // namespace kestrel::testing
