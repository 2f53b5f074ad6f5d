/*
 * Starts a real OpenSSH agent for a test, either as a foreground child or through sh evaluating
 * `ssh-agent -s`, polls its socket until a connect succeeds, then generates keys with ssh-keygen,
 * loads them with one ssh-add and deletes the private key files. Every tool runs with
 * childEnvironment, so HOME is the fixture directory and SSH_AUTH_SOCK its socket. The constructor
 * calls startAgent, waitUntilAccepting and addKeys in that order, and stops the agent before
 * rethrowing when any of them throws. Stopping ends the watchdog first, then the agent, reaping a
 * child with waitForExit and polling for a forked agent that is no child.
 */
#include "ssh_agent_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

// How long the agent may take to listen on its socket; a healthy one needs milliseconds.
constexpr auto agentStartDeadline = 10s;
// Shared by the wait for the socket and the wait for a non-child process to vanish.
constexpr auto agentStartPollInterval = 5ms;

// True when a connection to the Unix socket can be made right now; it is closed at once, so the
// agent sees a client that connects and leaves.
bool acceptsConnections(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address{} zeroes sun_path, and `>=` keeps at least one zero byte after the copied path, so a
    // path that would fill the whole array is refused instead of cut short.
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// How ssh-keygen makes one key type: the key's file name in the fixture directory, its -t and -b
// arguments, and the suffix of its comment.
struct KeyGeneration {
    const char* fileName;
    std::vector<std::string> typeArguments;
    const char* commentSuffix;
};

KeyGeneration keyGeneration(SSHKeyType type) {
    switch (type) {
        case SSHKeyType::ed25519: return {"id_ed25519", {"-t", "ed25519"}, "ed25519"};
        case SSHKeyType::ecdsaP256: return {"id_ecdsa", {"-t", "ecdsa", "-b", "256"}, "ecdsa"};
        case SSHKeyType::rsa3072: return {"id_rsa", {"-t", "rsa", "-b", "3072"}, "rsa"};
    }
    // Reached only for a value outside the named enumerators, since each of those returns from the
    // switch.
    throw std::invalid_argument("unknown key type");
}

// A process that is not this one's child cannot be waited for: it is gone when no process has
// its ID, or when it is a zombie that its parent has not reaped yet.
bool isGone(pid_t pid) {
    // Signal 0 only checks that the PID exists: ESRCH means gone, while any other error (such as
    // EPERM) counts as still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // The state letter follows the last ')' in /proc/<pid>/stat, as the command name may hold
    // parentheses itself; an unreadable or empty file finds no ')' and counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(')');
    return state == std::string::npos || line.compare(state, 3, ") Z") == 0;
}

// Polls every 5 ms for up to 10 s; past that it sends SIGKILL and returns without waiting for the
// kill to take effect.
void waitUntilGone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + agentStartDeadline;
    while (!isGone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(agentStartPollInterval);
    }
}

// Drops only trailing \n and \r, so "ssh-ed25519 AAAA… kestrel-test-ed25519\n" becomes the bare
// line.
std::string withoutLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string sshKeyTypeName(SSHKeyType type) {
    switch (type) {
        case SSHKeyType::ed25519: return "ssh-ed25519";
        case SSHKeyType::ecdsaP256: return "ecdsa-sha2-nistp256";
        case SSHKeyType::rsa3072: return "ssh-rsa";
    }
    throw std::invalid_argument("unknown key type");
}

// socketPath_ is built from directory_ in the initializer list, which works because directory_ is
// declared before socketPath_.
SSHAgentFixture::SSHAgentFixture(std::vector<SSHKeyType> keyTypes, SSHAgentStart start)
    : socketPath_((directory_.path() / "agent.sock").string()), keyTypes_(std::move(keyTypes)) {
    try {
        startAgent(start);
        waitUntilAccepting();
        addKeys();
    } catch (...) {
        stopAgent();
        throw;
    }
}

SSHAgentFixture::~SSHAgentFixture() { stopAgent(); }

std::string SSHAgentFixture::sshAddList() const {
    return runWithAgent({"ssh-add", "-L"}).standardOutput;
}

ProcessOutput SSHAgentFixture::runWithAgent(const std::vector<std::string>& arguments) const {
    return runProcess(arguments, childEnvironment());
}

// Exactly four variables reach each child; PATH falls back to /usr/bin:/bin when unset, and
// LC_ALL=C keeps tool messages unlocalised.
std::vector<std::string> SSHAgentFixture::childEnvironment() const {
    const char* searchPath = std::getenv("PATH");
    return {
        std::string("PATH=") + (searchPath != nullptr ? searchPath : "/usr/bin:/bin"),
        "HOME=" + directory().string(),
        "SSH_AUTH_SOCK=" + socketPath_,
        "LC_ALL=C",
    };
}

std::filesystem::path SSHAgentFixture::publicKeyFile(SSHKeyType type) const {
    return directory() / (std::string(keyGeneration(type).fileName) + ".pub");
}

void SSHAgentFixture::startAgent(SSHAgentStart start) {
    if (start == SSHAgentStart::forking) {
        startForkingAgent();
        return;
    }
    // -D keeps the agent in the foreground, so the spawned PID is the agent itself and
    // agentIsChild_ stays true.
    agentPid_ = spawnWithLog({"ssh-agent", "-D", "-a", socketPath_}, childEnvironment(),
                             directory() / "ssh-agent.log");
}

void SSHAgentFixture::startForkingAgent() {
    // The socket path reaches the script as $1, so the shell never parses it; eval sets
    // SSH_AGENT_PID from the agent's output and echo prints it.
    const ProcessOutput started = runOrThrow(
        {"sh", "-c", R"sh(eval "$(ssh-agent -s -a "$1")" >/dev/null && echo "$SSH_AGENT_PID")sh",
         "sh", socketPath_},
        childEnvironment());
    try {
        // stoi skips leading spaces and stops at the newline; output with no leading number
        // throws, reported with the output.
        agentPid_ = std::stoi(started.standardOutput);
    } catch (const std::exception&) {
        throw std::runtime_error("ssh-agent -s gave no agent process: " + started.standardOutput);
    }
    // Cleared so stopAgent polls for this agent rather than reaping it. The watchdog is a child;
    // it runs sleep in the background and waits on it, so its TERM trap runs at once, killing the
    // agent and the pending sleep.
    agentIsChild_ = false;
    // Stops the agent when it is told to stop, which spawnWithLog's children are when the
    // thread that started them ends.
    watchdogPid_ = spawnWithLog(
        {"sh", "-c",
         R"sh(trap 'kill "$1" $nap; exit 0' TERM; while :; do sleep 60 & nap=$!; wait $nap; done)sh",
         "sh", std::to_string(agentPid_)},
        childEnvironment(), directory() / "watchdog.log");
}

void SSHAgentFixture::waitUntilAccepting() {
    const auto deadline = std::chrono::steady_clock::now() + agentStartDeadline;
    while (!acceptsConnections(socketPath_)) {
        int status = 0;
        // A reaped exit means a foreground agent died before listening; agentPid_ becomes -1 so
        // stopAgent signals no reaped PID. A forked agent is no child, waitpid fails, and only the
        // deadline ends the wait.
        if (::waitpid(agentPid_, &status, WNOHANG) == agentPid_) {
            agentPid_ = -1;
            throw std::runtime_error("ssh-agent exited at start: " +
                                     readTextFile(directory() / "ssh-agent.log"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("ssh-agent did not listen on " + socketPath_);
        }
        std::this_thread::sleep_for(agentStartPollInterval);
    }
}

void SSHAgentFixture::addKeys() {
    // With no key types, nothing is generated and ssh-add is not run: the agent stays empty and
    // publicKeys_ too.
    if (keyTypes_.empty()) return;
    std::vector<std::string> addArguments{"ssh-add", "-q"};
    std::vector<std::filesystem::path> privateKeys;
    for (const SSHKeyType type : keyTypes_) {
        const KeyGeneration generation = keyGeneration(type);
        const auto keyPath = directory() / generation.fileName;
        // -N "" gives the key no passphrase, so ssh-add loads it without asking; the type
        // arguments are appended after -f.
        std::vector<std::string> arguments{
            "ssh-keygen", "-q",
            "-N",         "",
            "-C",         std::string("kestrel-test-") + generation.commentSuffix,
            "-f",         keyPath.string()};
        arguments.insert(arguments.end(), generation.typeArguments.begin(),
                         generation.typeArguments.end());
        runOrThrow(arguments, childEnvironment());
        addArguments.push_back(keyPath.string());
        privateKeys.push_back(keyPath);
        publicKeys_.push_back(withoutLineBreaks(readTextFile(keyPath.string() + ".pub")));
    }
    // One ssh-add call with the paths in keyTypes_ order, the same order as publicKeys_.
    runOrThrow(addArguments, childEnvironment());
    // Only the private files go; the .pub files stay for publicKeyFile.
    for (const auto& key : privateKeys) std::filesystem::remove(key);
}

// Each PID is reset to -1 after its stop, so a second call does nothing. The watchdog's trap also
// signals the agent, which may therefore get SIGTERM twice.
void SSHAgentFixture::stopAgent() noexcept {
    if (watchdogPid_ > 0) {
        ::kill(watchdogPid_, SIGTERM);
        waitForExit(watchdogPid_);
        watchdogPid_ = -1;
    }
    if (agentPid_ <= 0) return;
    ::kill(agentPid_, SIGTERM);
    if (agentIsChild_)
        waitForExit(agentPid_);
    else
        waitUntilGone(agentPid_);
    agentPid_ = -1;
}

}  // namespace kestrel::testing
