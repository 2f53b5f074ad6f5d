#include "relay/agent_forwarder.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_agent.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/base64.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "protocol/ssh_wire.hpp"
#include "relay/socket_listeners.hpp"
#include "support/run_to_end.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedAgentFake;
using testing::SSHAgentFixture;
using testing::TemporaryDirectory;

// ---------------------------------------------------------------------------------------------
// Forwarding to a real ssh-agent

// The encoders return whole messages, length prefix included.
Bytes requestIdentities() { return SSHAgentProtocol::encodeRequestIdentities(); }

// The body of a reply that must be exactly one framed message.
Bytes replyBody(const Bytes& reply) {
    const auto deframed = SSHAgentProtocol::deframe(reply);
    if (!deframed || deframed->consumed != reply.size()) {
        ADD_FAILURE() << "reply of " << reply.size() << " bytes is not one framed message";
        return {};
    }
    return deframed->body;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

// The identity as `ssh-add -L` prints it.
std::string publicKeyLine(const SSHAgentIdentity& identity) {
    return identity.algorithmName().value_or("?") + " " + base64Encode(identity.keyBlob) + " " +
           identity.comment;
}

constexpr std::chrono::steady_clock::duration testTimeLimit = std::chrono::seconds(10);

// One exchange on an io_context of its own, run on the test thread until it ends.
Bytes forwardNow(ByteView request, const std::string& socketPath,
                 std::chrono::steady_clock::duration timeLimit = testTimeLimit) {
    asio::io_context io;
    SocketListeners listeners;
    return testing::runToEnd(io, AgentForwarder::forward(Bytes(request.begin(), request.end()),
                                                         socketPath, timeLimit, listeners));
}

TEST(AgentForwarderRealAgentTest, IdentitiesAnswerListsTheAgentsKeys) {
    const SSHAgentFixture agent(SSHAgentFixture::allKeyTypes());
    const Bytes reply = forwardNow(requestIdentities(), agent.socketPath());

    const auto identities = SSHAgentProtocol::decodeIdentitiesAnswer(replyBody(reply));
    std::vector<std::string> forwarded;
    for (const auto& identity : identities) forwarded.push_back(publicKeyLine(identity));
    EXPECT_EQ(forwarded, lines(agent.sshAddList()));
    EXPECT_EQ(forwarded, agent.publicKeys());
}

// Ed25519 signatures are checked with OpenSSL: the key blob is string "ssh-ed25519", string
// key(32); the signature blob is string "ssh-ed25519", string signature(64) (RFC 8709).
bool verifiesEd25519(ByteView keyBlob, ByteView signatureBlob, ByteView data) {
    SSHWireReader keyReader(keyBlob);
    SSHWireReader signatureReader(signatureBlob);
    keyReader.readString();
    signatureReader.readString();
    const Bytes publicKey = keyReader.readString();
    const Bytes signature = signatureReader.readString();
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
        EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

std::string signatureAlgorithm(ByteView signatureBlob) {
    return toText(SSHWireReader(signatureBlob).readString());
}

TEST(AgentForwarderRealAgentTest, SignRequestsAreAnsweredByEachKey) {
    const SSHAgentFixture agent(SSHAgentFixture::allKeyTypes());
    const auto identities = SSHAgentProtocol::decodeIdentitiesAnswer(
        replyBody(forwardNow(requestIdentities(), agent.socketPath())));
    ASSERT_EQ(identities.size(), 3u);
    const Bytes data = toBytes("session identifier and user-auth request");

    const auto sign = [&](const SSHAgentIdentity& identity, SSHAgentSignFlags flags) {
        const Bytes request = SSHAgentProtocol::encodeSignRequest(identity.keyBlob, data, flags);
        return SSHAgentProtocol::decodeSignResponse(
            replyBody(forwardNow(request, agent.socketPath())));
    };
    for (const auto& identity : identities) {
        const std::string keyType = identity.algorithmName().value_or("");
        SCOPED_TRACE(keyType);
        if (keyType == "ssh-ed25519") {
            const Bytes signature = sign(identity, {});
            EXPECT_EQ(signatureAlgorithm(signature), "ssh-ed25519");
            EXPECT_TRUE(verifiesEd25519(identity.keyBlob, signature, data));
            EXPECT_FALSE(verifiesEd25519(identity.keyBlob, signature, toBytes("other data")));
        } else if (keyType == "ecdsa-sha2-nistp256") {
            EXPECT_EQ(signatureAlgorithm(sign(identity, {})), "ecdsa-sha2-nistp256");
        } else {
            ASSERT_EQ(keyType, "ssh-rsa");
            EXPECT_EQ(signatureAlgorithm(sign(identity, SSHAgentSignFlags::rsaSha2_256)),
                      "rsa-sha2-256");
            EXPECT_EQ(signatureAlgorithm(sign(identity, SSHAgentSignFlags::rsaSha2_512)),
                      "rsa-sha2-512");
        }
    }
}

// The request is not inspected, and the agent's one-byte failure answer is a whole reply.
TEST(AgentForwarderRealAgentTest, AgentFailureAnswersArePassedOn) {
    const SSHAgentFixture agent;
    const Bytes failure{0, 0, 0, 1, 5};
    const Bytes unknownKey = SSHAgentProtocol::encodeSignRequest(
        toBytes("not a key blob"), toBytes("data"), SSHAgentSignFlags{});
    EXPECT_EQ(forwardNow(unknownKey, agent.socketPath()), failure);
    const Bytes unknownMessage = SSHAgentProtocol::frame(Bytes{200, 1, 2, 3});
    EXPECT_EQ(forwardNow(unknownMessage, agent.socketPath()), failure);
}

// A hundred exchanges in flight at once on one thread, each on its own socket.
TEST(AgentForwarderRealAgentTest, ConcurrentExchangesEachGetTheirOwnWholeReply) {
    const SSHAgentFixture agent;
    const Bytes expected = forwardNow(requestIdentities(), agent.socketPath());
    asio::io_context io;
    SocketListeners listeners;
    int rightReplies = 0;
    int wrongReplies = 0;
    for (int exchange = 0; exchange < 100; ++exchange) {
        asio::co_spawn(io,
                       AgentForwarder::forward(requestIdentities(), agent.socketPath(),
                                               testTimeLimit, listeners),
                       [&](std::exception_ptr failure, Bytes reply) {
                           ++(!failure && reply == expected ? rightReplies : wrongReplies);
                       });
    }
    io.run();
    EXPECT_EQ(rightReplies, 100);
    EXPECT_EQ(wrongReplies, 0);
}

// A path of exactly `length` bytes inside directory.
std::string pathOfLength(const fs::path& directory, std::size_t length) {
    const std::string prefix = directory.string() + "/";
    return prefix + std::string(length - prefix.size(), 'a');
}

// Both paths are links to a live agent, so only the length check can refuse the longer one.
TEST(AgentForwarderRealAgentTest, SocketPathOf103BytesConnectsAnd104BytesIsRefused) {
    const SSHAgentFixture agent;
    const std::string longest = pathOfLength(agent.directory(), 103);
    const std::string tooLong = pathOfLength(agent.directory(), 104);
    fs::create_symlink(agent.socketPath(), longest);
    fs::create_symlink(agent.socketPath(), tooLong);

    EXPECT_EQ(replyBody(forwardNow(requestIdentities(), longest)).at(0),
              static_cast<std::uint8_t>(SSHAgentMessageType::identitiesAnswer));
    try {
        forwardNow(requestIdentities(), tooLong);
        ADD_FAILURE() << "a 104-byte path was accepted";
    } catch (const AgentForwarderFailure& failure) {
        EXPECT_EQ(failure.code(), AgentForwarderError::noSocketPath);
    }
}

struct ConnectCase {
    const char* name;
    std::string path;
    int expectedErrno;
};

TEST(AgentForwarderConnectTest, ConnectFailuresCarryTheErrno) {
    TemporaryDirectory directory;
    const std::string stale = (directory.path() / "stale.sock").string();
    {
        // The socket file of an agent that has gone away: it exists, nobody listens.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(listener);
    }
    const std::string plainFile = (directory.path() / "plain").string();
    std::ofstream(plainFile) << "not a socket";

    // An empty path would reach Linux's abstract socket namespace if it were passed on.
    for (const ConnectCase& row : {ConnectCase{"missing", stale + ".missing", ENOENT},
                                   ConnectCase{"stale socket", stale, ECONNREFUSED},
                                   ConnectCase{"plain file", plainFile, ECONNREFUSED},
                                   ConnectCase{"empty path", "", ENOENT}}) {
        SCOPED_TRACE(row.name);
        try {
            forwardNow(requestIdentities(), row.path);
            ADD_FAILURE() << "connected";
        } catch (const AgentForwarderFailure& failure) {
            EXPECT_EQ(failure.code(), AgentForwarderError::connectFailed);
            EXPECT_EQ(failure.errnoValue(), row.expectedErrno);
        }
    }
}

// An agent too busy to accept (its listen backlog full) is waited for until the time limit, as
// for any other step, and then reported as a connection that timed out.
TEST(AgentForwarderConnectTest, AnAgentWhoseBacklogIsFullTimesOutConnecting) {
    TemporaryDirectory directory;
    const std::string path = (directory.path() / "busy.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const auto connectTo = [&](int fd) {
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    };
    const detail::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // With a backlog of 0 the first connection waits in the queue, and the queue is full.
    const detail::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(connectTo(queued.get()), 0);
    const detail::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(connectTo(probe.get()), -1);
    ASSERT_EQ(errno, EAGAIN) << "the backlog is not full";

    try {
        forwardNow(requestIdentities(), path, std::chrono::milliseconds(300));
        ADD_FAILURE() << "returned a reply";
    } catch (const AgentForwarderFailure& failure) {
        EXPECT_EQ(failure.code(), AgentForwarderError::connectFailed) << failure.what();
        EXPECT_EQ(failure.errnoValue(), ETIMEDOUT);
    }
}

TEST(AgentForwarderErrorTest, IsAnErrorCodeOfItsOwnCategory) {
    const std::error_code code = AgentForwarderError::connectFailed;
    EXPECT_STREQ(code.category().name(), "kestrel.agent-forwarder");
    EXPECT_NE(code, std::error_code(SSHWireError::truncated));  // both have the value 1
    const AgentForwarderFailure failure(AgentForwarderError::connectFailed, ENOENT);
    EXPECT_EQ(failure.code(), code);
    EXPECT_NE(std::string(failure.what()).find(std::strerror(ENOENT)), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Replies no real agent gives, from ScriptedAgentFake

std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

struct FaultCase {
    const char* name;
    ScriptedAgentFake::Script script;
    AgentForwarderError expected;
    std::chrono::steady_clock::duration timeLimit = testTimeLimit;
    Bytes request = requestIdentities();
};

void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

class AgentForwarderFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Every failure is one error, never a partial reply, and the socket is closed on that path too.
TEST_P(AgentForwarderFaultTest, RaisesTheErrorAndClosesTheSocket) {
    const FaultCase& row = GetParam();
    TemporaryDirectory directory;
    const std::string socketPath = (directory.path() / "fake.sock").string();
    const std::size_t descriptorsBefore = openDescriptorCount();
    {
        ScriptedAgentFake agent(socketPath, row.script);
        try {
            const Bytes reply = forwardNow(row.request, socketPath, row.timeLimit);
            ADD_FAILURE() << "returned a reply of " << reply.size() << " bytes";
        } catch (const AgentForwarderFailure& failure) {
            EXPECT_EQ(failure.code(), row.expected) << failure.what();
        }
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

using Script = ScriptedAgentFake::Script;

// Rejected lengths are followed by an open, silent connection: reading on after such a length
// would then end in timedOut rather than in the expected shortResponse.
INSTANTIATE_TEST_SUITE_P(
    Replies, AgentForwarderFaultTest,
    ::testing::Values(
        FaultCase{"ZeroLength", Script{.reply = {0, 0, 0, 0}, .holdOpen = true},
                  AgentForwarderError::shortResponse},
        FaultCase{"LengthOfTwoHundredFiftySixKiB", Script{.reply = {0, 4, 0, 0}, .holdOpen = true},
                  AgentForwarderError::shortResponse},
        FaultCase{"LargestUInt32Length", Script{.reply = {255, 255, 255, 255}, .holdOpen = true},
                  AgentForwarderError::shortResponse},
        FaultCase{"ClosedWithoutReply", Script{}, AgentForwarderError::shortResponse},
        FaultCase{"ClosedInLengthPrefix", Script{.reply = {0, 0}},
                  AgentForwarderError::shortResponse},
        FaultCase{"ClosedInBody", Script{.reply = {0, 0, 0, 10, 12, 0, 0}},
                  AgentForwarderError::shortResponse},
        FaultCase{"SilentUntilTimeout", Script{.reply = {}, .holdOpen = true},
                  AgentForwarderError::timedOut, std::chrono::milliseconds(300)},
        FaultCase{"SilentInBody", Script{.reply = {0, 0, 0, 10, 12, 0}, .holdOpen = true},
                  AgentForwarderError::timedOut, std::chrono::milliseconds(300)},
        // The time limit covers the request too: an agent that stops reading a request larger
        // than the socket buffers fails it as a write.
        FaultCase{
            "StopsReadingTheRequest",
            Script{.readRequest = false, .reply = {}, .holdOpen = true, .readWhileHolding = false},
            AgentForwarderError::writeFailed, std::chrono::milliseconds(300),
            SSHAgentProtocol::frame(Bytes(4 * 1024 * 1024, 13))},
        // Closing with the request unread makes the kernel reset the connection.
        FaultCase{"RequestLeftUnread", Script{.readRequest = false, .reply = {}},
                  AgentForwarderError::readFailed}),
    [](const auto& test) { return std::string(test.param.name); });

// The most that is accepted arrives whole, and the request arrives as it was given: a body the
// agent protocol does not know, longer than a socket buffer.
TEST(AgentForwarderFakeTest, LongestReplyAndAnyRequestPassUnchanged) {
    TemporaryDirectory directory;
    const std::string socketPath = (directory.path() / "fake.sock").string();
    Bytes requestBody(300000);
    for (std::size_t i = 0; i < requestBody.size(); ++i) requestBody[i] = i * 7 % 251;
    const Bytes request = SSHAgentProtocol::frame(requestBody);
    Bytes reply{0, 3, 255, 255};
    reply.resize(4 + AgentForwarder::maxResponseLength, 0x5a);

    ScriptedAgentFake agent(socketPath, {.reply = reply});
    EXPECT_EQ(forwardNow(request, socketPath), reply);
    EXPECT_EQ(agent.receivedRequest(), request);
}

// Without MSG_NOSIGNAL the write into the closed connection would raise SIGPIPE and end the
// whole test program here.
TEST(AgentForwarderFakeTest, AgentClosingDuringTheRequestIsAWriteFailure) {
    TemporaryDirectory directory;
    const std::string socketPath = (directory.path() / "fake.sock").string();
    const Bytes request = SSHAgentProtocol::frame(Bytes(4 * 1024 * 1024, 11));
    ScriptedAgentFake agent(socketPath, {.readRequest = false, .reply = {}});
    try {
        forwardNow(request, socketPath);
        ADD_FAILURE() << "returned a reply";
    } catch (const AgentForwarderFailure& failure) {
        EXPECT_EQ(failure.code(), AgentForwarderError::writeFailed) << failure.what();
    }
}

}  // namespace
}  // namespace kestrel
