// The agent-request handler on an io_context run by the test thread, with no connection in
// front of it: how a request is classified from its bytes, then what reaches which agent, what
// one agent that never answers holds up (only its own request), where the handler refuses to
// look for an agent, what the user is asked, and what is recorded and reported. Real ssh-agents
// where an agent answers; ScriptedAgentFake for the silent one and for sockets planted by
// someone else.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_agent.hpp"
#include "platform/recording_notice_presenter.hpp"
#include "protocol/base64.hpp"
#include "protocol/crypto.hpp"
#include "protocol/pairing.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "protocol/ssh_wire.hpp"
#include "recording_agent_proxy.hpp"
#include "relay/agent_request_handler.hpp"
#include "relay/sign_purpose.hpp"
#include "support/child_process.hpp"
#include "support/memory_secret_store.hpp"
#include "support/memory_settings_store.hpp"
#include "support/scoped_environment.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel {

void PrintTo(const RecordingNoticePresenter::Call& call, std::ostream* out) {
    *out << (call.kind == RecordingNoticePresenter::Call::Kind::show
                 ? "show \"" + call.deviceName + "\""
                 : std::string("hide"));
}

namespace testing {
namespace {

namespace fs = std::filesystem;
using namespace SSHAgentProtocol;

// A plain key blob as a row of strings: its type name, then the key's own fields.
std::vector<Bytes> keyFields(const Bytes& blob) {
    std::vector<Bytes> fields;
    SSHWireReader reader(blob);
    while (!reader.isAtEnd()) fields.push_back(reader.readString());
    return fields;
}

// The key with one field changed: another encoding of it, which OpenSSH reads as the same key.
Bytes reencoded(const Bytes& blob, std::size_t field, const std::function<void(Bytes&)>& change) {
    std::vector<Bytes> fields = keyFields(blob);
    change(fields.at(field));
    SSHWireWriter writer;
    for (const Bytes& each : fields) writer.writeString(each);
    return writer.data();
}

const auto nulAfter = [](Bytes& name) { name.push_back(0); };
const auto zeroBefore = [](Bytes& integer) { integer.insert(integer.begin(), 0); };

// The fingerprint of the key in a public key file, as the real ssh-keygen -l prints it
// ("3072 SHA256:… kestrel-test-rsa (RSA)").
std::string sshKeygenFingerprint(const SSHAgentFixture& agent, SSHKeyType type) {
    const ProcessOutput printed =
        agent.runWithAgent({"ssh-keygen", "-l", "-f", agent.publicKeyFile(type).string()});
    std::istringstream fields(printed.standardOutput);
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    EXPECT_TRUE(isKeyFingerprint(fingerprint)) << printed.standardOutput << printed.standardError;
    return fingerprint;
}

// ---------------------------------------------------------------------------------------------
// Classification: from the bytes alone

using Action = ClassifiedRequest::Action;

struct ClassificationCase {
    const char* name;
    Bytes payload;
    bool held;
    Action action;
    ActivityKind kind;
    std::string refusal;
    std::size_t length;  // what goes on to the agent
};

TEST(ClassifyAgentRequest, OnlyReadableListAndSignRequestsOfADeviceNotHeldGoOn) {
    const Bytes keyBlob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};
    const Bytes sign = encodeSignRequest(keyBlob, toBytes("data"), {});
    Bytes smuggled = encodeRequestIdentities();
    append(smuggled, frame(Bytes{19}));
    const ClassificationCase cases[] = {
        {"list keys", encodeRequestIdentities(), false, Action::listKeys, ActivityKind::listKeys,
         "", 5},
        {"sign", sign, false, Action::sign, ActivityKind::sign, "", sign.size()},
        {"list keys with a remove-all behind it", smuggled, false, Action::listKeys,
         ActivityKind::listKeys, "", 5},
        {"add identity", frame(Bytes{17, 0, 0, 0, 0}), false, Action::refuse, ActivityKind::other,
         "request type 17 (add a key) is not relayed", 0},
        {"remove all identities", frame(Bytes{19}), false, Action::refuse, ActivityKind::other,
         "request type 19 (remove all keys) is not relayed", 0},
        {"lock", frame(Bytes{22, 0, 0, 0, 1, 'x'}), false, Action::refuse, ActivityKind::other,
         "request type 22 (lock the agent) is not relayed", 0},
        {"unknown type", frame(Bytes{99}), false, Action::refuse, ActivityKind::other,
         "request type 99 is not relayed", 0},
        {"empty payload",
         {},
         false,
         Action::refuse,
         ActivityKind::other,
         "not an agent message",
         0},
        {"empty body", Bytes{0, 0, 0, 0}, false, Action::refuse, ActivityKind::other,
         "not an agent message", 0},
        {"length beyond the payload", Bytes{0, 0, 0, 9, 11}, false, Action::refuse,
         ActivityKind::other, "not an agent message", 0},
        {"a sign request without its key", frame(Bytes{13}), false, Action::refuse,
         ActivityKind::sign, "a sign request that cannot be read", 0},
        {"held: list keys", encodeRequestIdentities(), true, Action::refuse, ActivityKind::listKeys,
         "the device is held until approved", 0},
        {"held: sign", sign, true, Action::refuse, ActivityKind::sign,
         "the device is held until approved", 0},
        {"held: not an agent message",
         {},
         true,
         Action::refuse,
         ActivityKind::other,
         "the device is held until approved",
         0},
    };
    for (const ClassificationCase& row : cases) {
        SCOPED_TRACE(row.name);
        const ClassifiedRequest request = classifyAgentRequest(row.payload, row.held);
        EXPECT_EQ(request.action, row.action);
        EXPECT_EQ(request.kind, row.kind);
        EXPECT_EQ(request.refusal, row.refusal);
        EXPECT_EQ(request.length, row.length);
    }
    const ClassifiedRequest signing = classifyAgentRequest(sign, false);
    EXPECT_EQ(signing.signRequest.keyBlob, keyBlob);
    EXPECT_EQ(signing.signRequest.data, toBytes("data"));
}

// ---------------------------------------------------------------------------------------------
// The handler

// What the handler reports, as the controller would be told it.
struct RecordedReports final : AgentRequestHandler::Observer {
    std::vector<std::string> refusals;
    std::vector<SignApprovals::Request> approvals;
    std::vector<ActivityEntry> activity;
    std::vector<AgentFailure> failures;

    void requestRefused(const std::string&, const std::string& reason) override {
        refusals.push_back(reason);
    }
    void approvalRequested(const SignApprovals::Request& request) override {
        approvals.push_back(request);
    }
    void requestHandled(const ActivityEntry& entry) override { activity.push_back(entry); }
    void agentFailed(const AgentFailure& failure) override { failures.push_back(failure); }
};

using RequestOrigin = AgentRequestHandler::RequestOrigin;

// One request whose reply lands in `reply` when it comes; the handler and the reply must
// outlive the coroutine (the test runs the io_context until the reply is there).
asio::awaitable<void> requestInto(AgentRequestHandler& handler, Bytes message, RequestOrigin origin,
                                  std::optional<Bytes>& reply) {
    reply = co_await handler.handleAgentRequest(std::move(message), std::move(origin));
}

class AgentRequestHandlerTest : public ::testing::Test {
protected:
    // Long enough for any healthy agent, short enough that a silent one ends within the test.
    static constexpr auto shortAgentLimit = std::chrono::seconds(2);

    AgentRequestHandlerTest() {
        handler_.setObserver(&reports_);
        setDeadlines(shortAgentLimit);
    }

    ~AgentRequestHandlerTest() override {
        handler_.stop();
        io_.poll();
    }

    void setDeadlines(
        std::chrono::steady_clock::duration agentLimit,
        std::chrono::steady_clock::duration approvalLimit = SignApprovals::waitLimit) {
        AgentRequestHandler::Deadlines deadlines;
        deadlines.agentExchange = agentLimit;
        deadlines.approval = approvalLimit;
        handler_.setDeadlines(deadlines);
    }

    // A paired device, stored as a pairing stores it.
    RequestOrigin pairDevice(const std::string& name) {
        const PairedDevice device(UUID::random(), name, Pairing::generateLongTermPSK(),
                                  std::chrono::system_clock::now());
        store_.add(device);
        return {name, device.deviceID, false};
    }

    void useAgent(const std::string& path) { customPath_ = path; }

    Bytes request(const RequestOrigin& origin, Bytes message) {
        std::optional<Bytes> reply;
        startRequest(origin, std::move(message), reply);
        runUntil([&] { return reply.has_value(); });
        return *reply;
    }

    void startRequest(const RequestOrigin& origin, Bytes message, std::optional<Bytes>& reply) {
        RequestOrigin from = origin;
        asio::co_spawn(io_, requestInto(handler_, std::move(message), std::move(from), reply),
                       [](std::exception_ptr error) {
                           if (error) std::rethrow_exception(error);
                       });
    }

    // Runs the relay thread's work until done (or a generous deadline passes, which fails the
    // test instead of hanging it).
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            io_.run_one_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the handler did not get there in 60 s");
        }
    }

    std::size_t inFlight() const { return handler_.agentExchangesInFlight(); }

    const ActivityEntry& lastActivity() const { return reports_.activity.back(); }

    asio::io_context io_;
    // Keeps io_ from stopping whenever it runs out of work between two requests.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    MemorySecretStore secrets_;
    MemorySettingsStore settings_;
    PairedDeviceStore store_{secrets_, settings_, "org.kestrel-relay.test.psk"};
    RecordingNoticePresenter notices_;
    std::optional<std::string> customPath_;
    RecordedReports reports_;
    AgentSocketDiscovery discovery_;
    SocketListeners listeners_;
    AgentRequestHandler handler_{io_.get_executor(),
                                 store_,
                                 [this] { return customPath_; },
                                 notices_,
                                 {discovery_, listeners_}};
    TemporaryDirectory sockets_;
};

// Refused from the bytes alone: answered with the failure reply, the agent never asked (its
// keys are all still there), the reason told. Behind a list request, a remove-all is dropped.
TEST_F(AgentRequestHandlerTest, OnlyTheFirstListOrSignMessageEverReachesTheAgent) {
    const SSHAgentFixture agent;
    useAgent(agent.socketPath());
    const RequestOrigin phone = pairDevice("Phone");
    const std::pair<const char*, Bytes> refused[] = {
        {"add identity", frame(Bytes{17, 0, 0, 0, 0})},
        {"remove all identities", frame(Bytes{19})},
        {"lock", frame(Bytes{22, 0, 0, 0, 1, 'x'})},
        {"unknown type", frame(Bytes{99})},
        {"empty payload", {}},
        {"empty body", Bytes{0, 0, 0, 0}},
        {"length beyond the payload", Bytes{0, 0, 0, 9, 11}},
    };
    for (const auto& [name, payload] : refused) {
        EXPECT_EQ(request(phone, payload), encodeFailure()) << name;
        EXPECT_EQ(lastActivity().result, ActivityResult::refused) << name;
        EXPECT_EQ(reports_.refusals.back(), lastActivity().reason) << name;
    }

    Bytes smuggled = encodeRequestIdentities();
    append(smuggled, frame(Bytes{19}));
    EXPECT_EQ(decodeIdentitiesAnswer(deframe(request(phone, smuggled))->body).size(), 1u);
    EXPECT_EQ(agent.sshAddList(), agent.publicKeys().at(0) + "\n");
    EXPECT_TRUE(notices_.calls().empty());
}

// A held device's requests go nowhere until the user approves it, and then at once.
TEST_F(AgentRequestHandlerTest, AHeldDeviceReachesTheAgentOnlyOnceApproved) {
    const SSHAgentFixture agent;
    useAgent(agent.socketPath());
    const PairedDevice device(UUID::random(), "Held", Pairing::generateLongTermPSK(),
                              std::chrono::system_clock::now());
    PairingEvidence evidence;
    evidence.address = "192.0.2.7";
    evidence.attempts = 1;
    store_.add(device, {evidence});
    const RequestOrigin held{"Held", device.deviceID, false};

    EXPECT_EQ(request(held, encodeRequestIdentities()), encodeFailure());
    EXPECT_EQ(lastActivity().kind, ActivityKind::listKeys);
    EXPECT_EQ(lastActivity().reason, "the device is held until approved");
    ASSERT_TRUE(store_.approve(device.deviceID));
    EXPECT_EQ(
        decodeIdentitiesAnswer(deframe(request(held, encodeRequestIdentities()))->body).size(), 1u);
}

// Device "Waiting" signs through an agent that never answers while device "Answered" lists and
// signs through a real one: every request of "Answered" is done while the first still waits,
// and both sign requests share one notice until the last is answered.
TEST_F(AgentRequestHandlerTest, ASilentAgentHoldsUpOnlyItsOwnRequest) {
    const SSHAgentFixture agent;
    const std::string silentPath = (sockets_.path() / "silent.sock").string();
    ScriptedAgentFake silent(silentPath, {.reply = {}, .holdOpen = true});
    const RequestOrigin waiting = pairDevice("Waiting");
    const RequestOrigin answered = pairDevice("Answered");

    useAgent(agent.socketPath());
    const auto identities =
        decodeIdentitiesAnswer(deframe(request(answered, encodeRequestIdentities()))->body);
    ASSERT_EQ(identities.size(), 1u);
    const Bytes keyBlob = identities[0].keyBlob;

    useAgent(silentPath);
    const Bytes silentSign = encodeSignRequest(keyBlob, toBytes("for the silent agent"), {});
    std::optional<Bytes> silentReply;
    startRequest(waiting, silentSign, silentReply);
    // The notice is up and the request waits out its lead time: the path it goes to was read
    // when it arrived, so changing the setting now must not send it elsewhere.
    runUntil([&] { return notices_.isShowing(); });
    useAgent(agent.socketPath());
    runUntil([&] { return inFlight() == 1; });

    EXPECT_EQ(
        decodeIdentitiesAnswer(deframe(request(answered, encodeRequestIdentities()))->body).size(),
        1u);
    const Bytes data = toBytes("for the real agent");
    const Bytes signature = request(answered, encodeSignRequest(keyBlob, data, {}));
    EXPECT_EQ(messageType(deframe(signature)->body), SSHAgentMessageType::signResponse);
    EXPECT_FALSE(silentReply) << "the silent agent answered";
    EXPECT_EQ(inFlight(), 1u);
    EXPECT_TRUE(notices_.isShowing()) << "one answer took down a notice still needed";
    EXPECT_TRUE(reports_.failures.empty());

    runUntil([&] { return silentReply.has_value(); });
    EXPECT_EQ(*silentReply, encodeFailure());
    EXPECT_EQ(inFlight(), 0u);
    // The notice says what is signed, with the key as the agent listed it.
    using Call = RecordingNoticePresenter::Call;
    const std::string detail = "sign 20 bytes of data with \u201C" + identities[0].comment +
                               "\u201D " + keyFingerprint(keyBlob).value();
    EXPECT_EQ(notices_.calls(),
              (std::vector<Call>{{Call::Kind::show, "Waiting", detail}, {Call::Kind::hide}}));
    EXPECT_EQ(silent.receivedRequest(), silentSign);

    const auto failures = reports_.failures;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].deviceName, "Waiting");
    EXPECT_EQ(failures[0].socketPath, silentPath);
    EXPECT_EQ(failures[0].reason, "the SSH agent did not answer within 2 s");
}

// A socket planted in a world-writable working directory, named by a path that is not absolute
// in each place a path can come from: the relay never connects to it, and says why the request
// failed. The same socket named by its absolute path is used, so the fake would have been seen.
TEST_F(AgentRequestHandlerTest, ARelativeAgentPathInAWorldWritableDirectoryIsNeverUsed) {
    const TemporaryDirectory home;
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const ScopedEnvironmentVariable agentVariable("SSH_AUTH_SOCK", std::nullopt);
    const TemporaryDirectory shared;
    fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
    const ScopedWorkingDirectory workingDirectory(shared.path());
    const RequestOrigin phone = pairDevice("Phone");
    const Bytes plantedReply = frame(Bytes{12, 0, 0, 0, 0});  // an empty identities answer

    struct Source {
        const char* name;
        std::string relativePath;
        std::function<void()> configure;
    };
    const Source sources[] = {
        {"custom path", "agent.sock", [&] { useAgent("agent.sock"); }},
        {"ssh_config", "${XDG_RUNTIME_DIR}/ssh-agent.socket",
         [&] {
             fs::create_directories(home.path() / ".ssh");
             std::ofstream(home.path() / ".ssh" / "config")
                 << "IdentityAgent ${XDG_RUNTIME_DIR}/ssh-agent.socket\n";
         }},
        {"SSH_AUTH_SOCK", "env/agent.sock", [&] { agentVariable.set("env/agent.sock"); }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        fs::create_directories((shared.path() / source.relativePath).parent_path());
        ScriptedAgentFake planted((shared.path() / source.relativePath).string(),
                                  {.reply = plantedReply});
        source.configure();
        EXPECT_EQ(request(phone, encodeRequestIdentities()), encodeFailure());
        EXPECT_FALSE(planted.accepted()) << "the handler connected to " << source.relativePath;
        ASSERT_FALSE(reports_.failures.empty());
        EXPECT_EQ(reports_.failures.back().socketPath, std::nullopt);
        EXPECT_NE(reports_.failures.back().reason.find("no SSH agent socket found"),
                  std::string::npos);
    }

    ScriptedAgentFake planted((shared.path() / "absolute.sock").string(), {.reply = plantedReply});
    useAgent((shared.path() / "absolute.sock").string());
    EXPECT_EQ(request(phone, encodeRequestIdentities()), plantedReply);
    EXPECT_TRUE(planted.accepted());
}

// The user points ~/.ssh/config at another agent while the relay runs: the next request goes
// there, without a restart, even when the edit keeps the file's size.
TEST_F(AgentRequestHandlerTest, AnEditedSSHConfigSendsTheNextRequestToTheAgentItNames) {
    const TemporaryDirectory home;
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const ScopedEnvironmentVariable agentVariable("SSH_AUTH_SOCK", std::nullopt);
    const SSHAgentFixture first({SSHKeyType::ed25519});
    const SSHAgentFixture second({SSHKeyType::ecdsaP256});
    const RequestOrigin phone = pairDevice("Phone");
    const fs::path config = home.path() / ".ssh" / "config";
    fs::create_directories(config.parent_path());
    const auto keysListed = [&] {
        std::vector<std::string> lines;
        const Bytes reply = request(phone, encodeRequestIdentities());
        for (const SSHAgentIdentity& identity : decodeIdentitiesAnswer(deframe(reply)->body)) {
            lines.push_back(identity.algorithmName().value_or("?") + " " +
                            base64Encode(identity.keyBlob) + " " + identity.comment);
        }
        return lines;
    };
    for (const SSHAgentFixture* agent : {&first, &second, &first}) {
        std::ofstream(config) << "IdentityAgent " << agent->socketPath() << "\n";
        EXPECT_EQ(keysListed(), agent->publicKeys()) << agent->socketPath();
    }
    EXPECT_TRUE(reports_.failures.empty());
}

// The keys a device may use: its list shows only those (re-encoded from the agent's answer, the
// comments kept), and a sign request with another key is refused before the agent. Another
// device still sees every key.
TEST_F(AgentRequestHandlerTest, ADeviceListsAndSignsWithOnlyTheKeysItMayUse) {
    const SSHAgentFixture agent({SSHKeyType::ed25519, SSHKeyType::ecdsaP256});
    useAgent(agent.socketPath());
    const RequestOrigin limited = pairDevice("Limited");
    const RequestOrigin unlimited = pairDevice("Free");
    const auto all =
        decodeIdentitiesAnswer(deframe(request(unlimited, encodeRequestIdentities()))->body);
    ASSERT_EQ(all.size(), 2u);
    const std::string allowed = keyFingerprint(all[1].keyBlob).value();
    ASSERT_TRUE(store_.setSettings(
        *limited.deviceID, {DeviceSettings::Approval::allow, std::vector<std::string>{allowed}}));

    const auto listed =
        decodeIdentitiesAnswer(deframe(request(limited, encodeRequestIdentities()))->body);
    EXPECT_EQ(listed, std::vector<SSHAgentIdentity>{all[1]});
    EXPECT_EQ(decodeIdentitiesAnswer(deframe(request(unlimited, encodeRequestIdentities()))->body),
              all);

    const Bytes data = toBytes("data");
    EXPECT_EQ(request(limited, encodeSignRequest(all[0].keyBlob, data, {})), encodeFailure());
    const ActivityEntry refused = reports_.activity.back();
    EXPECT_EQ(refused.result, ActivityResult::refused);
    EXPECT_EQ(refused.reason, "the key \u201C" + all[0].comment + "\u201D " +
                                  keyFingerprint(all[0].keyBlob).value() +
                                  " is not one this device may use");
    EXPECT_TRUE(notices_.calls().empty()) << "a refused request put the notice up";
    EXPECT_EQ(
        messageType(deframe(request(limited, encodeSignRequest(all[1].keyBlob, data, {})))->body),
        SSHAgentMessageType::signResponse);

    // No key at all: an empty list, and nothing signs.
    ASSERT_TRUE(store_.setSettings(*limited.deviceID,
                                   {DeviceSettings::Approval::allow, std::vector<std::string>{}}));
    EXPECT_TRUE(
        decodeIdentitiesAnswer(deframe(request(limited, encodeRequestIdentities()))->body).empty());
    EXPECT_EQ(request(limited, encodeSignRequest(all[1].keyBlob, data, {})), encodeFailure());
}

// A device that asks first: its sign request waits for the user while other devices go on;
// deny refuses it, "Allow for 10 minutes" lets it and the next one with that key through, and a
// request nobody answers is refused when its time runs out. The activity keeps each outcome.
TEST_F(AgentRequestHandlerTest, AnAskingDeviceWaitsForTheUserAndHoldsUpNobodyElse) {
    const SSHAgentFixture agent({SSHKeyType::ed25519, SSHKeyType::ecdsaP256});
    useAgent(agent.socketPath());
    const RequestOrigin asking = pairDevice("Asking");
    ASSERT_TRUE(store_.setSettings(*asking.deviceID, {DeviceSettings::Approval::ask, {}}));
    const RequestOrigin otherDevice = pairDevice("Other");
    const auto keys =
        decodeIdentitiesAnswer(deframe(request(asking, encodeRequestIdentities()))->body);
    ASSERT_EQ(keys.size(), 2u);
    using Call = RecordingNoticePresenter::Call;
    const auto askedSoFar = [&] {
        std::vector<Call> asked;
        for (const Call& call : notices_.calls())
            if (call.kind == Call::Kind::ask) asked.push_back(call);
        return asked;
    };
    const auto startWaiting = [&](const Bytes& keyBlob, std::optional<Bytes>& reply) {
        const std::size_t before = askedSoFar().size();
        startRequest(asking, encodeSignRequest(keyBlob, toBytes("data"), {}), reply);
        runUntil([&] { return askedSoFar().size() == before + 1; });
        return askedSoFar().back();
    };

    // Denied from the notice (answered on another thread, as a desktop would).
    std::optional<Bytes> deniedReply;
    const Call denied = startWaiting(keys[0].keyBlob, deniedReply);
    EXPECT_EQ(denied.deviceName, "Asking");
    EXPECT_EQ(denied.detail, "sign 4 bytes of data with \u201C" + keys[0].comment + "\u201D " +
                                 keyFingerprint(keys[0].keyBlob).value());
    ASSERT_EQ(handler_.waitingApprovals().size(), 1u);
    EXPECT_EQ(handler_.waitingApprovals()[0].requestID, denied.requestID);
    const Bytes otherSignature =
        request(otherDevice, encodeSignRequest(keys[0].keyBlob, toBytes("other"), {}));
    EXPECT_EQ(messageType(deframe(otherSignature)->body), SSHAgentMessageType::signResponse);
    EXPECT_FALSE(deniedReply) << "answered before the user did";
    std::thread([&] { notices_.answer(denied.requestID, ApprovalDecision::deny); }).join();
    runUntil([&] { return deniedReply.has_value(); });
    EXPECT_EQ(*deniedReply, encodeFailure());
    EXPECT_EQ(reports_.activity.back().result, ActivityResult::denied);

    // Allowed for 10 minutes from the terminal: this request and the next with the key pass.
    std::optional<Bytes> allowedReply;
    const Call allowed = startWaiting(keys[0].keyBlob, allowedReply);
    EXPECT_FALSE(handler_.decide(allowed.requestID + 1000, ApprovalDecision::allow));
    EXPECT_TRUE(handler_.decide(allowed.requestID, ApprovalDecision::allowForTenMinutes));
    runUntil([&] { return allowedReply.has_value(); });
    EXPECT_EQ(messageType(deframe(*allowedReply)->body), SSHAgentMessageType::signResponse);
    const std::size_t askedBefore = askedSoFar().size();
    EXPECT_EQ(messageType(
                  deframe(request(asking, encodeSignRequest(keys[0].keyBlob, toBytes("again"), {})))
                      ->body),
              SSHAgentMessageType::signResponse);
    EXPECT_EQ(askedSoFar().size(), askedBefore) << "asked again within the 10 minutes";

    // A device cannot bury the screen in questions: past four waiting, it is refused at once.
    std::vector<std::optional<Bytes>> waitingReplies(SignApprovals::maxWaitingPerDevice);
    for (std::optional<Bytes>& reply : waitingReplies) {
        const std::size_t before = askedSoFar().size();
        startRequest(asking, encodeSignRequest(keys[1].keyBlob, toBytes("data"), {}), reply);
        runUntil([&] { return askedSoFar().size() == before + 1; });
    }
    EXPECT_EQ(request(asking, encodeSignRequest(keys[1].keyBlob, toBytes("data"), {})),
              encodeFailure());
    EXPECT_EQ(reports_.activity.back().reason, "already 4 of its sign requests wait for you");
    for (const auto& waiting : handler_.waitingApprovals())
        handler_.decide(waiting.requestID, ApprovalDecision::deny);
    runUntil([&] {
        return std::all_of(waitingReplies.begin(), waitingReplies.end(),
                           [](const auto& reply) { return reply.has_value(); });
    });

    // The other key is not covered, and nobody answers.
    setDeadlines(shortAgentLimit, std::chrono::milliseconds(300));
    std::optional<Bytes> unansweredReply;
    startWaiting(keys[1].keyBlob, unansweredReply);
    runUntil([&] { return unansweredReply.has_value(); });
    EXPECT_EQ(*unansweredReply, encodeFailure());
    const ActivityEntry unanswered = reports_.activity.back();
    EXPECT_EQ(unanswered.result, ActivityResult::denied);
    EXPECT_EQ(unanswered.reason, "nobody allowed it in time");
    EXPECT_TRUE(handler_.waitingApprovals().empty());
    // Every prompt was taken down.
    std::size_t ended = 0;
    for (const Call& call : notices_.calls()) ended += call.kind == Call::Kind::endAsk;
    EXPECT_EQ(ended, askedSoFar().size());
}

// A device names a key in an encoding of its own (an RSA exponent with a zero byte before it,
// which OpenSSH's agent reads as the same key): the notice and the activity name the key the
// agent signs with, by the fingerprint ssh-keygen -l prints for it and the comment the agent
// listed, and the request reaches the agent, started as users start it, which signs with it.
TEST_F(AgentRequestHandlerTest, AnotherEncodingOfAKeyIsNamedAsTheKeyTheAgentSignsWith) {
    const SSHAgentFixture agent({SSHKeyType::rsa3072}, SSHAgentStart::forking);
    useAgent(agent.socketPath());
    const RequestOrigin phone = pairDevice("Phone");
    const auto keys =
        decodeIdentitiesAnswer(deframe(request(phone, encodeRequestIdentities()))->body);
    ASSERT_EQ(keys.size(), 1u);
    const std::string fingerprint = sshKeygenFingerprint(agent, SSHKeyType::rsa3072);
    const Bytes otherEncoding = reencoded(keys[0].keyBlob, 1, zeroBefore);
    std::string ofTheBytes = "SHA256:" + base64Encode(sha256(otherEncoding));
    ofTheBytes.erase(ofTheBytes.find('='));
    ASSERT_NE(ofTheBytes, fingerprint);

    const Bytes data = toBytes("data");
    const Bytes signature =
        request(phone, encodeSignRequest(otherEncoding, data, SSHAgentSignFlags::rsaSha2_256));
    ASSERT_EQ(messageType(deframe(signature)->body), SSHAgentMessageType::signResponse);
    // RSA signatures (PKCS #1 v1.5) are deterministic: the same bytes, the same key.
    EXPECT_EQ(signature, request(phone, encodeSignRequest(keys[0].keyBlob, data,
                                                          SSHAgentSignFlags::rsaSha2_256)));

    const auto& entries = reports_.activity;
    ASSERT_EQ(entries.size(), 3u);
    const ActivityEntry& entry = entries[1];
    EXPECT_EQ(entry.result, ActivityResult::answered);
    EXPECT_EQ(entry.keyFingerprint, fingerprint);
    EXPECT_EQ(entry.keyComment, "kestrel-test-rsa");
    const std::string detail =
        "sign 4 bytes of data with \u201Ckestrel-test-rsa\u201D " + fingerprint;
    EXPECT_EQ(entry.detail(), detail);
    using Call = RecordingNoticePresenter::Call;
    ASSERT_FALSE(notices_.calls().empty());
    EXPECT_EQ(notices_.calls().front(), (Call{Call::Kind::show, "Phone", detail}));
    EXPECT_EQ(entries[2].detail(), detail) << "the key's own encoding is named the same";
}

// A device limited to one key signs with it in every encoding of it, and with no other key in
// any encoding; a blob that is no key never reaches the agent. "Allow for 10 minutes" covers the
// key, whichever encoding it was given for and is asked with, and nothing else.
TEST_F(AgentRequestHandlerTest, KeysAndAllowancesHoldForEveryEncodingOfAKeyAndNoOther) {
    const SSHAgentFixture agent({SSHKeyType::ed25519, SSHKeyType::ecdsaP256});
    useAgent(agent.socketPath());
    const RequestOrigin limited = pairDevice("Limited");
    const auto keys =
        decodeIdentitiesAnswer(deframe(request(limited, encodeRequestIdentities()))->body);
    ASSERT_EQ(keys.size(), 2u);
    const Bytes& allowedKey = keys[0].keyBlob;  // Ed25519
    const Bytes& otherKey = keys[1].keyBlob;    // ECDSA
    const std::string allowed = sshKeygenFingerprint(agent, SSHKeyType::ed25519);
    const std::string other = sshKeygenFingerprint(agent, SSHKeyType::ecdsaP256);
    ASSERT_TRUE(store_.setSettings(
        *limited.deviceID, {DeviceSettings::Approval::allow, std::vector<std::string>{allowed}}));
    const Bytes notAKey = {0, 0, 0, 7, 's', 's', 'h', '-', 'f', 'o', 'o', 0, 0, 0, 1, 1};
    const Bytes data = toBytes("data");
    const auto signs = [&](const RequestOrigin& phone, const Bytes& key) {
        const auto reply = deframe(request(phone, encodeSignRequest(key, data, {})));
        return messageType(reply->body) == SSHAgentMessageType::signResponse;
    };

    for (const Bytes& key :
         {allowedKey, reencoded(allowedKey, 0, nulAfter),
          reencoded(allowedKey, 0, [](Bytes& type) { type = toBytes("ED25519"); })})
        EXPECT_TRUE(signs(limited, key)) << toText(keyFields(key)[0]);
    const std::size_t noticesBefore = notices_.calls().size();
    for (const Bytes& key :
         {otherKey, reencoded(otherKey, 0, nulAfter), reencoded(otherKey, 1, nulAfter)}) {
        EXPECT_FALSE(signs(limited, key));
        const ActivityEntry& refused = reports_.activity.back();
        EXPECT_EQ(refused.result, ActivityResult::refused);
        EXPECT_EQ(refused.reason, "the key \u201C" + keys[1].comment + "\u201D " + other +
                                      " is not one this device may use");
    }
    EXPECT_FALSE(signs(limited, notAKey));
    const ActivityEntry& unreadable = reports_.activity.back();
    EXPECT_EQ(unreadable.result, ActivityResult::refused);
    EXPECT_EQ(unreadable.keyFingerprint, "");
    EXPECT_EQ(unreadable.reason, "a key the relay cannot read is not one this device may use");
    EXPECT_EQ(unreadable.detail(), "sign 4 bytes of data with a key the relay cannot read");
    EXPECT_EQ(notices_.calls().size(), noticesBefore) << "a refused request was shown";

    // Asking first, no key limits: allowed for 10 minutes in one encoding, then asked nothing for
    // the key in others, and asked for another key and for what is no key.
    const RequestOrigin asking = pairDevice("Asking");
    ASSERT_TRUE(store_.setSettings(*asking.deviceID, {DeviceSettings::Approval::ask, {}}));
    using Call = RecordingNoticePresenter::Call;
    const auto asked = [&] {
        std::vector<Call> calls;
        for (const Call& call : notices_.calls())
            if (call.kind == Call::Kind::ask) calls.push_back(call);
        return calls;
    };
    std::optional<Bytes> firstReply;
    startRequest(asking, encodeSignRequest(reencoded(allowedKey, 0, nulAfter), data, {}),
                 firstReply);
    runUntil([&] { return asked().size() == 1; });
    EXPECT_EQ(asked()[0].detail,
              "sign 4 bytes of data with \u201C" + keys[0].comment + "\u201D " + allowed);
    ASSERT_TRUE(handler_.decide(asked()[0].requestID, ApprovalDecision::allowForTenMinutes));
    runUntil([&] { return firstReply.has_value(); });
    EXPECT_EQ(messageType(deframe(*firstReply)->body), SSHAgentMessageType::signResponse);
    for (const Bytes& key :
         {allowedKey, reencoded(allowedKey, 0, [](Bytes& type) { type = toBytes("ed25519"); })})
        EXPECT_TRUE(signs(asking, key));
    EXPECT_EQ(asked().size(), 1u) << "asked again for the key within the 10 minutes";

    setDeadlines(shortAgentLimit, std::chrono::milliseconds(300));
    EXPECT_FALSE(signs(asking, reencoded(otherKey, 1, nulAfter)));
    EXPECT_FALSE(signs(asking, notAKey));
    ASSERT_EQ(asked().size(), 3u);
    EXPECT_EQ(asked()[1].detail,
              "sign 4 bytes of data with \u201C" + keys[1].comment + "\u201D " + other);
    EXPECT_EQ(asked()[2].detail, "sign 4 bytes of data with a key the relay cannot read");
}

// What changes while a sign request waits before the agent (the notice's lead time, the user's
// answer) is seen before the agent is asked: a revoke ends the wait at once, and a device held,
// or a key taken from it, keeps the request from the agent. Nothing of these reaches the agent,
// which a proxy in front of the real one counts; the activity says why.
TEST_F(AgentRequestHandlerTest, WhatChangesBeforeTheAgentIsAskedKeepsTheRequestFromIt) {
    const SSHAgentFixture agent({SSHKeyType::ed25519, SSHKeyType::ecdsaP256});
    const RecordingAgentProxy proxy(io_, sockets_.path() / "proxy.sock", agent.socketPath());
    useAgent(proxy.socketPath());
    const auto keys = decodeIdentitiesAnswer(
        deframe(request(pairDevice("Lister"), encodeRequestIdentities()))->body);
    ASSERT_EQ(keys.size(), 2u);
    const std::string signingKey = keyFingerprint(keys[0].keyBlob).value();
    const std::string otherKey = keyFingerprint(keys[1].keyBlob).value();
    const auto revoke = [&](const UUID& device) {
        // As the controller revokes: out of the store, then its requests ended.
        store_.remove(device);
        handler_.endRequests(device);
    };
    const auto hold = [&](const UUID& device) {
        PairingEvidence evidence;
        evidence.kind = PairingEvidenceKind::afterUse;
        evidence.address = "192.0.2.9";
        evidence.attempts = 1;
        store_.addEvidence(device, evidence, true);
    };
    const auto takeKey = [&](const UUID& device) {
        ASSERT_TRUE(store_.setSettings(
            device, {store_.settings(device).approval, std::vector<std::string>{otherKey}}));
    };
    const std::string revoked = "not signed: the device was revoked";
    const std::string held = "not signed: the device is held until approved";
    const std::string keyTaken = "not signed: the key \u201C" + keys[0].comment + "\u201D " +
                                 signingKey + " is not one this device may use";
    struct Case {
        const char* name;
        bool asksFirst;
        std::function<void(const UUID&)> change;
        bool thenAllowed;  // the user allows the request after the change
        std::string reason;
    };
    const Case cases[] = {
        {"revoked in the lead time", false, revoke, false, revoked},
        {"held in the lead time", false, hold, false, held},
        {"key taken in the lead time", false, takeKey, false, keyTaken},
        {"revoked while the user is asked", true, revoke, false, revoked},
        {"held while the user is asked, then allowed", true, hold, true, held},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const RequestOrigin device = pairDevice(each.name);
        if (each.asksFirst) {
            ASSERT_TRUE(store_.setSettings(*device.deviceID, {DeviceSettings::Approval::ask, {}}));
        }
        const std::size_t signedBefore = proxy.signRequests();
        const std::size_t callsBefore = notices_.calls().size();
        std::optional<Bytes> reply;
        startRequest(device, encodeSignRequest(keys[0].keyBlob, toBytes("data"), {}), reply);
        if (each.asksFirst) {
            runUntil([&] { return !handler_.waitingApprovals().empty(); });
        } else {
            runUntil([&] { return notices_.calls().size() > callsBefore; });
            ASSERT_TRUE(notices_.isShowing());
        }
        each.change(*device.deviceID);
        if (each.thenAllowed) {
            ASSERT_EQ(handler_.waitingApprovals().size(), 1u);
            handler_.decide(handler_.waitingApprovals()[0].requestID, ApprovalDecision::allow);
        }
        runUntil([&] { return reply.has_value(); });
        EXPECT_EQ(*reply, encodeFailure());
        EXPECT_EQ(proxy.signRequests(), signedBefore) << "the agent was asked to sign";
        EXPECT_EQ(lastActivity().result, ActivityResult::refused);
        EXPECT_EQ(lastActivity().reason, each.reason);
        EXPECT_FALSE(notices_.isShowing());
    }
    const RequestOrigin untouched = pairDevice("Untouched");
    EXPECT_EQ(messageType(deframe(request(untouched,
                                          encodeSignRequest(keys[0].keyBlob, toBytes("data"), {})))
                              ->body),
              SSHAgentMessageType::signResponse);
    EXPECT_EQ(proxy.signRequests(), 1u) << "the proxy counts what reaches the agent";
}

// What the activity keeps of each kind of request.
TEST_F(AgentRequestHandlerTest, TheActivityKeepsWhatEachRequestWasAndHowItEnded) {
    const SSHAgentFixture agent;
    useAgent(agent.socketPath());
    const RequestOrigin phone = pairDevice("Phone");
    const auto keys =
        decodeIdentitiesAnswer(deframe(request(phone, encodeRequestIdentities()))->body);
    request(phone, encodeSignRequest(keys[0].keyBlob, toBytes("data"), {}));
    request(phone, frame(Bytes{19}));  // remove all keys
    useAgent((sockets_.path() / "none.sock").string());
    request(phone, encodeRequestIdentities());

    const auto& entries = reports_.activity;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].kind, ActivityKind::listKeys);
    EXPECT_EQ(entries[0].result, ActivityResult::answered);
    EXPECT_EQ(entries[1].kind, ActivityKind::sign);
    EXPECT_EQ(entries[1].result, ActivityResult::answered);
    EXPECT_EQ(entries[1].keyFingerprint, keyFingerprint(keys[0].keyBlob).value());
    EXPECT_EQ(entries[1].keyComment, keys[0].comment);
    EXPECT_EQ(entries[1].purpose->description(), "sign 4 bytes of data");
    EXPECT_EQ(entries[2].kind, ActivityKind::other);
    EXPECT_EQ(entries[2].result, ActivityResult::refused);
    EXPECT_EQ(entries[2].reason, "request type 19 (remove all keys) is not relayed");
    EXPECT_EQ(entries[3].result, ActivityResult::agentFailure);
    for (const ActivityEntry& entry : entries) {
        EXPECT_EQ(entry.deviceName, "Phone");
        EXPECT_EQ(entry.deviceID, phone.deviceID);
    }
    EXPECT_LT(entries[0].requestID, entries[3].requestID);
}

}  // namespace
}  // namespace testing
}  // namespace kestrel
