// A relay on loopback, driven by the protocol library's client role as a device would, in front
// of a real ssh-agent: the controller composing its listener and its agent-request handler.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "fake_agent.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/file_settings_store.hpp"
#include "protocol/pairing.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "protocol/ssh_wire.hpp"
#include "relay_harness.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel::testing {
namespace {

using namespace SSHAgentProtocol;

// What a paired device needs to reconnect: the ID the relay stored it under and the key it shares
// with the relay, both copied from its PairingGrant.
struct PairedDeviceKeys {
    UUID deviceID;
    SymmetricKey psk;
};

// One request whose reply lands in `reply` when it comes; the client and the reply must outlive
// the coroutine (the test runs the relay until the reply is there).
asio::awaitable<void> requestInto(RelayClient& client, Bytes message, std::optional<Bytes>& reply) {
    // reply is set only when agentRequest completes; if the detached coroutine throws, reply stays
    // empty, which the tests read as "no answer".
    reply = co_await client.agentRequest(message);
}

class RelaySessionTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.startRelay(); }

    // Goes through pairNewDevice, so by the time this returns the window is closed and the device
    // is in the store.
    PairedDeviceKeys pairDevice(const std::string& name = "Test Phone") {
        const PairingGrant grant = harness_.pairNewDevice(name);
        return {grant.deviceID, grant.pskData};
    }

    // Each call makes a new TCP connection and a new handshake; the returned client owns that
    // socket.
    RelayClient openPaired(const PairedDeviceKeys& device) {
        return harness_.run(harness_.openPaired(device.deviceID, device.psk));
    }

    Bytes request(RelayClient& client, ByteView message) {
        return harness_.run(client.agentRequest(message));
    }

    // Whether the relay has closed this connection: the next read ends without data.
    bool isClosedByRelay(RelayClient& client) {
        // Any envelope arriving counts as open. A system_error, from end of stream or a reset,
        // counts as closed. A relay that keeps the connection open but silent makes run() throw
        // its runtime_error after the deadline instead of returning false.
        try {
            harness_.run(client.receiveEnvelope());
        } catch (const std::system_error&) {
            return true;
        }
        return false;
    }

    // The error a connection attempt ended with; none if it succeeded.
    static std::error_code handshakeFailure(const std::function<void()>& attempt) {
        // Exceptions other than system_error pass through. An empty error_code means the attempt
        // succeeded, so comparing with RelayIOError::closed also fails a test when the handshake
        // unexpectedly works.
        try {
            attempt();
        } catch (const std::system_error& error) {
            return error.code();
        }
        return {};
    }

    void useAgent(const SSHAgentFixture& agent) {
        // Later agent requests go to this socket instead of the controller's default agent.
        harness_.controller->setSocketOverride(agent.socketPath());
    }

    void startRequest(RelayClient& client, Bytes message, std::optional<Bytes>& reply) {
        // Detached, so the request only advances while the test drives io; the client and reply
        // are held by reference and must outlive it.
        asio::co_spawn(harness_.io, requestInto(client, std::move(message), reply), asio::detached);
    }

    // Exchanges the handler has open with an agent; tests poll it to know that a request has
    // reached an agent, or that it has been cancelled.
    std::size_t inFlight() { return harness_.controller->requests().agentExchangesInFlight(); }

    template <typename Event>
    std::vector<Event> eventsOf() const {
        std::vector<Event> found;
        // Keeps the events of one alternative in arrival order.
        for (const RelayEvent& event : harness_.events) {
            if (const auto* each = std::get_if<Event>(&event)) found.push_back(*each);
        }
        return found;
    }

    RelayHarness harness_;
};

// The first string of an SSH wire blob, and the second one.
std::pair<std::string, Bytes> typeAndData(ByteView blob) {
    // Reads two length-prefixed strings. An Ed25519 key blob gives ("ssh-ed25519", the 32-byte raw
    // key); its signature blob gives ("ssh-ed25519", the 64-byte signature).
    SSHWireReader reader(blob);
    std::string type = toText(reader.readString());
    return {type, reader.readString()};
}

bool verifyEd25519(ByteView keyBlob, ByteView signatureBlob, ByteView data) {
    const Bytes publicKey = typeAndData(keyBlob).second;
    const Bytes signature = typeAndData(signatureBlob).second;
    // This yields null if the raw key has the wrong length; the checks below then make valid false
    // instead of dereferencing it.
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 verifies the message itself, so DigestVerifyInit takes no digest and DigestVerify
    // checks the whole data in one call.
    const bool valid = key != nullptr && context != nullptr &&
                       EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(context, signature.data(), signature.size(), data.data(),
                                        data.size()) == 1;
    // Both free functions accept null, so cleanup is the same on every path, including a failed
    // allocation.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

TEST_F(RelaySessionTest, PairingStoresTheDeviceAndClosesTheWindow) {
    harness_.controller->startPairing();
    const std::string code = *harness_.controller->pairingCode();
    // A phone's code, the default kind, has six characters.
    ASSERT_EQ(code.size(), 6u);

    // Handles the envelopes by hand, not through receivePairingGrant, so the raw grant's type and
    // version can be checked and the acknowledgement sent explicitly.
    const auto exchange = [&]() -> asio::awaitable<RelayEnvelope> {
        const ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, "Ada's Phone");
        RelayClient client = co_await RelayClient::open(co_await harness_.connect(), preamble,
                                                        Pairing::bootstrapPSK(code));
        RelayEnvelope grant = co_await client.receiveEnvelope();
        co_await client.sendEnvelope(RelayEnvelope(RelayMessageType::pairingAck, {}, 1));
        co_return grant;
    };
    const RelayEnvelope envelope = harness_.run(exchange());
    EXPECT_EQ(envelope.type, RelayMessageType::pairingGrant);
    EXPECT_EQ(envelope.version, 1);
    const PairingGrant grant = PairingGrant::deserialize(envelope.payload);
    EXPECT_EQ(grant.relayName, "Test Relay");
    EXPECT_EQ(grant.pskData.size(), 32u);

    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    const auto device = harness_.controller->store().device(grant.deviceID);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->displayName, "Ada's Phone");
    EXPECT_EQ(device->pskData, grant.pskData);
    // Unset because the device has not made an agent request yet; the first relayed request sets
    // it (see the listing test).
    EXPECT_FALSE(device->lastUsedAt);
    // The shared key is kept in the secret store under keyService, keyed by the device's UUID
    // string.
    EXPECT_TRUE(
        harness_.memorySecrets.contains(RelayController::keyService, grant.deviceID.uuidString()));
    ASSERT_TRUE(harness_.lastPairingEnded());
    EXPECT_EQ(harness_.lastPairingEnded()->result, PairingResult::paired);
}

// kestrel-agent's pairing: the CPace shares before the handshake, then the same grant and
// store as the plain pairing, and a paired connection under the granted key. A wrong code fails
// the handshake like the plain pairing's, and uses the code up.
TEST_F(RelaySessionTest, PairingThroughCPaceStoresTheDeviceAndAWrongCodeUsesTheCodeUp) {
    harness_.controller->startPairing(RelayController::defaultPairingSeconds,
                                      PairingCodeKind::computer);
    const std::string code = *harness_.controller->pairingCode();
    // Out-parameter that openCPacePairing fills with the name the relay announces during the
    // exchange.
    std::string relayName;
    const auto pairing = [&](std::string typed) -> asio::awaitable<PairingGrant> {
        RelayClient client = co_await RelayClient::openCPacePairing(
            co_await harness_.connect(), "Ada's Laptop", typed, relayName);
        co_return co_await client.receivePairingGrant();
    };
    const PairingGrant grant = harness_.run(pairing(code));
    EXPECT_EQ(relayName, "Test Relay");
    EXPECT_EQ(grant.relayName, "Test Relay");
    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    const auto device = harness_.controller->store().device(grant.deviceID);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->displayName, "Ada's Laptop");
    EXPECT_EQ(device->pskData, grant.pskData);
    EXPECT_EQ(harness_.lastPairingEnded()->result, PairingResult::paired);
    // A paired connection under the CPace-granted key shows that the stored key matches the one
    // the client received.
    RelayClient paired = openPaired({grant.deviceID, grant.pskData});
    EXPECT_FALSE(paired.peerHasClosed());

    harness_.controller->startPairing(RelayController::defaultPairingSeconds,
                                      PairingCodeKind::computer);
    const std::string second = *harness_.controller->pairingCode();
    // A wrong code that can never equal the real one: "00000001" if the code is "00000000", else
    // "00000000".
    const std::string wrong = second == "00000000" ? "00000001" : "00000000";
    EXPECT_EQ(handshakeFailure([&] { harness_.run(pairing(wrong)); }),
              SecureChannelError::confirmRejected);
    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    EXPECT_EQ(harness_.lastPairingEnded()->result, PairingResult::failed);
    // The failed attempt stored nothing, so only the first device remains.
    EXPECT_EQ(harness_.controller->store().devices().size(), 1u);
}

// A phone's code (six digits) takes only the phone's exchange, a computer's (eight) only CPace:
// whoever relays kestrel-agent's CPace share must not be able to pair the same code through the
// searchable exchange. CPace against a phone's code is closed before any share and leaves the
// code open for the phone.
TEST_F(RelaySessionTest, APhonesCodeIsClosedToCPaceBeforeAnyShare) {
    harness_.controller->startPairing();
    const std::string code = *harness_.controller->pairingCode();
    ASSERT_EQ(code.size(), Pairing::phoneCodeLength);
    EXPECT_THROW(harness_.run(harness_.pairCPace(code, "Laptop")), std::system_error);
    // Lets the relay finish refusing, and record the event, before the code and events are
    // checked.
    harness_.drain();
    EXPECT_EQ(harness_.controller->pairingCode(), code) << "the code stays open for the phone";
    std::vector<std::string> reasons;
    for (const RelayEvent& event : harness_.events) {
        if (const auto* refused = std::get_if<ConnectionRefused>(&event))
            reasons.push_back(refused->reason);
    }
    EXPECT_EQ(reasons, std::vector<std::string>{
                           "asked to pair through CPace, but the open code is a phone's (the "
                           "plain exchange only); closed before any share"});
    // The same code still pairs through the plain exchange, so the CPace attempt did not use it
    // up.
    const PairingGrant phone = harness_.run(harness_.pair(code, "Phone"));
    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    EXPECT_TRUE(harness_.controller->store().device(phone.deviceID));

    harness_.controller->startPairing(RelayController::defaultPairingSeconds,
                                      PairingCodeKind::computer);
    const std::string computerCode = *harness_.controller->pairingCode();
    EXPECT_EQ(computerCode.size(), Pairing::computerCodeLength);
    EXPECT_TRUE(std::all_of(computerCode.begin(), computerCode.end(),
                            [](char c) { return c >= '0' && c <= '9'; }));
}

TEST_F(RelaySessionTest, ListsAndSignsWithTheRealAgentUnderTheNotice) {
    // A real ssh-agent holding two keys; the assertions below expect them listed in this order.
    const SSHAgentFixture agent({SSHKeyType::ed25519, SSHKeyType::ecdsaP256});
    useAgent(agent);
    const PairedDeviceKeys device = pairDevice("Ada's Phone");
    RelayClient client = openPaired(device);

    const Bytes answer = request(client, encodeRequestIdentities());
    // deframe strips the agent's length frame; body is the answer's payload.
    const auto identities = decodeIdentitiesAnswer(deframe(answer)->body);
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0].algorithmName(), "ssh-ed25519");
    EXPECT_EQ(identities[1].algorithmName(), "ecdsa-sha2-nistp256");
    EXPECT_TRUE(harness_.controller->store().device(device.deviceID)->lastUsedAt);

    const Bytes data = toBytes("data to sign");
    // Signs with the Ed25519 identity, with no flags.
    const Bytes signed_ = request(client, encodeSignRequest(identities[0].keyBlob, data, {}));
    const Bytes signature = decodeSignResponse(deframe(signed_)->body);
    // Checks the signature with OpenSSL against the listed key, so the agent really signed these
    // bytes.
    EXPECT_TRUE(verifyEd25519(identities[0].keyBlob, signature, data));

    // One notice for each of the two requests; none is showing once both have been answered.
    ASSERT_EQ(harness_.notices.calls().size(), 2u);
    EXPECT_EQ(harness_.notices.calls()[0].deviceName, "Ada's Phone");
    EXPECT_FALSE(harness_.notices.isShowing());
}

TEST_F(RelaySessionTest, AnEnvelopeOtherThanARequestEndsTheSession) {
    RelayClient client = openPaired(pairDevice());
    // pairingAck is a valid envelope but not an agent request on a paired session, so the relay
    // ends it.
    harness_.run(client.sendEnvelope(RelayEnvelope(RelayMessageType::pairingAck, {}, 1)));
    EXPECT_TRUE(isClosedByRelay(client));
}

// A device turned away sees a clean end of stream, never a reset: a reset means the relay
// dropped the connection without judging the device (see admission_test). The relay may close
// before or after the client hello arrives, so each case runs several times.
TEST_F(RelaySessionTest, UnknownAndRevokedDevicesAreTurnedAway) {
    const PairedDeviceKeys device = pairDevice();
    RelayClient live = openPaired(device);

    // Twenty rounds, because the relay may close before or after the client hello arrives.
    for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_EQ(handshakeFailure([&] {
                      // A random ID with a real key: a device the relay does not know.
                      openPaired({UUID::random(), device.psk});
                  }),
                  RelayIOError::closed);
        // No code is open here, so any code is turned away.
        EXPECT_EQ(handshakeFailure([&] { harness_.run(harness_.pair("000000", "Nobody")); }),
                  RelayIOError::closed)
            << "a pairing connection while no code is open";
    }

    harness_.controller->revoke(device.deviceID);
    // Revocation also closes the device's connection that is already open.
    EXPECT_TRUE(isClosedByRelay(live));
    for (int attempt = 0; attempt < 20; ++attempt)
        EXPECT_EQ(handshakeFailure([&] { openPaired(device); }), RelayIOError::closed);
    // Revoking also deletes the device's key from the secret store.
    EXPECT_FALSE(
        harness_.memorySecrets.contains(RelayController::keyService, device.deviceID.uuidString()));
}

TEST_F(RelaySessionTest, PairingExpiresAtItsDeadline) {
    // A deadline of 0.2 seconds, so the expiry happens well inside the test's run loop.
    harness_.controller->startPairing(0.2);
    const std::string code = *harness_.controller->pairingCode();
    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    EXPECT_EQ(harness_.lastPairingEnded()->result, PairingResult::expired);
    // The expired code no longer pairs.
    EXPECT_THROW(harness_.run(harness_.pair(code, "Late")), std::system_error);
}

// Revoking a device ends its request at the agent at once (the agent sees the connection close)
// and leaves other devices' requests alone; stopping the relay ends the rest. The time limit is
// the full minute (the default), so only the cancellation can end these exchanges within the
// test.
TEST_F(RelaySessionTest, RevocationAndStopEndRequestsWaitingForTheAgent) {
    const TemporaryDirectory sockets;
    const std::string firstPath = (sockets.path() / "first.sock").string();
    const std::string secondPath = (sockets.path() / "second.sock").string();
    // holdOpen fakes read the request and never answer, so their exchanges stay in flight until
    // something cancels them.
    ScriptedAgentFake first(firstPath, {.reply = {}, .holdOpen = true});
    ScriptedAgentFake second(secondPath, {.reply = {}, .holdOpen = true});
    const PairedDeviceKeys revoked = pairDevice("Revoked");
    RelayClient revokedClient = openPaired(revoked);
    RelayClient keptClient = openPaired(pairDevice("Kept"));

    std::optional<Bytes> revokedReply;
    std::optional<Bytes> keptReply;
    harness_.controller->setSocketOverride(firstPath);
    startRequest(revokedClient, encodeRequestIdentities(), revokedReply);
    // Waiting for the first exchange to be in flight before switching the override makes sure each
    // request goes to its own fake.
    harness_.runUntil([&] { return inFlight() == 1; });
    harness_.controller->setSocketOverride(secondPath);
    startRequest(keptClient, encodeRequestIdentities(), keptReply);
    harness_.runUntil([&] { return inFlight() == 2; });

    harness_.controller->revoke(revoked.deviceID);
    // Only the revoked device's exchange ends: the count goes from 2 to 1.
    harness_.runUntil([&] { return inFlight() == 1; });
    // The fake had received the request before it was cancelled, so the cancellation really
    // happened at the agent.
    EXPECT_EQ(first.receivedRequest(), encodeRequestIdentities());
    EXPECT_FALSE(revokedReply) << "a revoked device got an answer";
    EXPECT_FALSE(keptReply);

    harness_.controller->stop();
    // Stopping the relay cancels the remaining exchange.
    harness_.runUntil([&] { return inFlight() == 0; });
    EXPECT_EQ(second.receivedRequest(), encodeRequestIdentities());
    EXPECT_TRUE(eventsOf<AgentFailure>().empty())
        << "a cancelled request is no failure of the agent";
}

// What the handler reports reaches the controller: its observers, its activity, its status, and
// the sign requests waiting for the user, which the user answers through the controller.
TEST_F(RelaySessionTest, TheHandlersReportsAndQuestionsReachTheController) {
    const TemporaryDirectory sockets;
    const std::string path = (sockets.path() / "closing.sock").string();
    ScriptedAgentFake closing(path, {.reply = {}});  // reads the request and closes
    harness_.controller->setSocketOverride(path);
    const PairedDeviceKeys device = pairDevice("Phone");
    RelayClient client = openPaired(device);
    // The agent closes without answering; the relay answers the device with an agent failure.
    EXPECT_EQ(request(client, encodeRequestIdentities()), encodeFailure());
    // Type 19 (remove all keys) is refused by the handler without contacting the agent.
    EXPECT_EQ(request(client, frame(Bytes{19})), encodeFailure());

    ASSERT_TRUE(harness_.controller->lastAgentFailure());
    EXPECT_EQ(harness_.controller->lastAgentFailure()->deviceName, "Phone");
    EXPECT_EQ(harness_.controller->lastAgentFailure()->socketPath, path);
    // One agent failure, from the list request only; the refusal is reported separately.
    ASSERT_EQ(eventsOf<AgentFailure>().size(), 1u);
    ASSERT_EQ(eventsOf<RequestRefused>().size(), 1u);
    EXPECT_EQ(eventsOf<RequestRefused>()[0].reason,
              "request type 19 (remove all keys) is not relayed");
    const auto& entries = harness_.controller->activity().entries();
    // One activity entry per request, in order: the failed list, then the refused removal.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].result, ActivityResult::agentFailure);
    EXPECT_EQ(entries[1].result, ActivityResult::refused);
    EXPECT_EQ(eventsOf<RequestHandled>().size(), 2u);

    ASSERT_TRUE(harness_.controller->setDeviceSettings(device.deviceID,
                                                       {DeviceSettings::Approval::ask, {}}));
    // A key blob with only its type string (length 11, "ssh-ed25519") and no key bytes.
    const Bytes keyBlob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};
    std::optional<Bytes> reply;
    startRequest(client, encodeSignRequest(keyBlob, toBytes("data"), {}), reply);
    // With approval set to ask, the sign request waits in the controller until someone decides.
    harness_.runUntil([&] { return harness_.controller->waitingApprovals().size() == 1; });
    ASSERT_EQ(eventsOf<ApprovalRequested>().size(), 1u);
    const std::uint64_t requestID = eventsOf<ApprovalRequested>()[0].request.requestID;
    EXPECT_EQ(harness_.controller->waitingApprovals()[0].requestID, requestID);
    // decide returns true because the ID belongs to a waiting request.
    EXPECT_TRUE(harness_.controller->decide(requestID, ApprovalDecision::deny));
    harness_.runUntil([&] { return reply.has_value(); });
    // A denied sign request is answered with an agent failure.
    EXPECT_EQ(*reply, encodeFailure());
    EXPECT_EQ(harness_.controller->activity().entries().back().result, ActivityResult::denied);
    EXPECT_EQ(closing.receivedRequest(), encodeRequestIdentities())
        << "the agent saw only the list";
}

TEST(RelayRestartTest, APairedDeviceStillConnectsAfterARestart) {
    const SSHAgentFixture agent;
    const TemporaryDirectory state;
    // File stores in a temporary directory, so the state outlives the first relay.
    FileSettingsStore settings((state.path() / "settings.json").string());
    FileSecretStore secrets((state.path() / "secrets.json").string());
    // Placeholder values, replaced inside the block by the grant.
    PairedDeviceKeys device{UUID::random(), SymmetricKey()};
    {
        // The inner scope destroys the first harness, stopping its relay, before the second
        // starts.
        RelayHarness first;
        first.settings = &settings;
        first.secrets = &secrets;
        first.startRelay();
        first.controller->setSocketOverride(agent.socketPath());
        first.controller->startPairing();
        const PairingGrant grant = first.run(first.pair(*first.controller->pairingCode(), "Phone"));
        first.runUntil([&] { return !first.controller->pairingCode(); });
        device = {grant.deviceID, grant.pskData};
    }
    // New store objects read from the same files, so whatever the second relay loads comes from
    // disk.
    FileSettingsStore reopenedSettings((state.path() / "settings.json").string());
    FileSecretStore reopenedSecrets((state.path() / "secrets.json").string());
    RelayHarness second;
    second.settings = &reopenedSettings;
    second.secrets = &reopenedSecrets;
    second.startRelay();
    // The paired device is loaded at startup.
    ASSERT_EQ(second.controller->store().devices().size(), 1u);
    RelayClient client = second.run(second.openPaired(device.deviceID, device.psk));
    // No socket override is set on the second relay, so the request goes to the controller's
    // default agent.
    const Bytes answer = second.run(client.agentRequest(encodeRequestIdentities()));
    EXPECT_EQ(decodeIdentitiesAnswer(deframe(answer)->body).size(), 1u);
}

}  // namespace
}  // namespace kestrel::testing
