#include "relay/socket_listeners.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay/agent_forwarder.hpp"
#include "support/child_process.hpp"
#include "support/run_to_end.hpp"
#include "support/ssh_agent_fixture.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::SSHAgentFixture;
using testing::SSHAgentStart;
using testing::TemporaryDirectory;

bool accepts(const std::string& path) {
    const detail::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// OpenSSH's ssh-agent copied under kestrel-agent's name and started in the foreground: a real
// listener that the kernel names as it names kestrel-agent, which is all the relay looks at.
class ListenerNamedKestrelAgent {
public:
    explicit ListenerNamedKestrelAgent(const fs::path& socketPath)
        : program_(copyOfSSHAgent(directory_.path())),
          process_({program_.string(), "-D", "-a", socketPath.string()},
                   {"HOME=" + directory_.path().string(), "PATH=/usr/bin:/bin"}) {
        for (int tries = 0; tries < 500 && !accepts(socketPath.string()); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    pid_t pid() const noexcept { return process_.pid(); }
    void stop() {
        process_.signal(SIGTERM);
        process_.wait();
    }

private:
    static fs::path copyOfSSHAgent(const fs::path& directory) {
        const fs::path copy = directory / "kestrel-agent";
        fs::copy_file("/usr/bin/ssh-agent", copy);
        return copy;
    }

    TemporaryDirectory directory_;
    fs::path program_;
    ChildProcess process_;
};

Bytes forwardNow(const std::string& socketPath, SocketListeners& listeners) {
    asio::io_context io;
    return testing::runToEnd(
        io, AgentForwarder::forward(SSHAgentProtocol::encodeRequestIdentities(), socketPath,
                                    std::chrono::seconds(10), listeners));
}

// An exchange with kestrel-agent's socket would come back to a relay: it ends once connected,
// before the request is written, and says so.
TEST(SocketListenersTest, AnExchangeWithKestrelAgentsSocketIsALoop) {
    const TemporaryDirectory sockets;
    const std::string path = (sockets.path() / "loop.sock").string();
    const ListenerNamedKestrelAgent loop(path);
    SocketListeners listeners;
    try {
        forwardNow(path, listeners);
        ADD_FAILURE() << "returned a reply";
    } catch (const AgentForwarderFailure& failure) {
        EXPECT_EQ(failure.code(), AgentForwarderError::relayLoop);
        EXPECT_EQ(failure.loopFound(), AgentForwarderFailure::Loop::listenerIsRelayClient);
        EXPECT_EQ(failure.step(), AgentForwarderFailure::Step::connecting);
        EXPECT_NE(failure.reason().find("kestrel-agent"), std::string::npos) << failure.reason();
    }
    EXPECT_EQ(listeners.listeningProgram(path), "kestrel-agent");
    EXPECT_EQ(listeners.listeningProblem(path),
              "it is served by kestrel-agent (pid " + std::to_string(loop.pid()) +
                  "), which passes requests on to a relay, not to an SSH agent");
}

// The listener is known by its socket file: another agent at the same path is another file,
// and is asked about afresh rather than taken for the one before.
TEST(SocketListenersTest, AnotherAgentAtTheSamePathIsNotTakenForTheOneBefore) {
    const TemporaryDirectory sockets;
    const std::string path = (sockets.path() / "agent.sock").string();
    SocketListeners listeners;
    {
        ListenerNamedKestrelAgent loop(path);
        EXPECT_EQ(listeners.listeningProgram(path), "kestrel-agent");
        loop.stop();
    }
    const SSHAgentFixture agent;
    fs::remove(path);
    fs::create_symlink(agent.socketPath(), path);
    EXPECT_EQ(listeners.listeningProgram(path), "ssh-agent");
    EXPECT_EQ(listeners.listeningProblem(path), std::nullopt);
    EXPECT_EQ(forwardNow(path, listeners).at(4),
              static_cast<std::uint8_t>(SSHAgentMessageType::identitiesAnswer));
}

// ssh-agent started as `eval "$(ssh-agent -s)"` listens from a process that has ended: no name
// is known, and it is an agent all the same.
TEST(SocketListenersTest, AForkedAgentHasNoKnownNameAndServes) {
    const SSHAgentFixture agent({testing::SSHKeyType::ed25519}, SSHAgentStart::forking);
    SocketListeners listeners;
    EXPECT_EQ(listeners.listeningProgram(agent.socketPath()), std::nullopt);
    EXPECT_EQ(listeners.listeningProblem(agent.socketPath()), std::nullopt);
    EXPECT_EQ(forwardNow(agent.socketPath(), listeners).at(4),
              static_cast<std::uint8_t>(SSHAgentMessageType::identitiesAnswer));
}

TEST(SocketListenersTest, NothingListeningIsAProblemWithItsReason) {
    const TemporaryDirectory sockets;
    SocketListeners listeners;
    const std::string missing = (sockets.path() / "missing.sock").string();
    EXPECT_EQ(listeners.listeningProblem(missing),
              "nothing accepts connections there (No such file or directory)");
    EXPECT_EQ(listeners.listeningProgram(missing), std::nullopt);
    EXPECT_EQ(listeners.listeningProblem("relative.sock"),
              AgentSocketDiscovery::skipReason("relative.sock"));
}

}  // namespace
}  // namespace kestrel
