#include "forked_ssh_agent.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace kestrel::bench {
namespace {

constexpr auto stopDeadline = std::chrono::seconds(5);

std::string withoutLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Whether the process has ended: reaped (ours, when this process is its subreaper), gone, or a
// zombie that someone else's init has yet to reap.
bool hasEnded(pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped == 0) return false;  // our child, still running
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace

ForkedSSHAgent::ForkedSSHAgent() : socketPath_((directory_.path() / "agent.sock").string()) {
    try {
        start();
        addKey();
    } catch (...) {
        stop();
        throw;
    }
}

ForkedSSHAgent::~ForkedSSHAgent() { stop(); }

std::vector<std::string> ForkedSSHAgent::environment() const {
    const char* searchPath = std::getenv("PATH");
    return {
        std::string("PATH=") + (searchPath != nullptr ? searchPath : "/usr/bin:/bin"),
        "HOME=" + directory_.path().string(),
        "SSH_AUTH_SOCK=" + socketPath_,
        "LC_ALL=C",
    };
}

void ForkedSSHAgent::start() {
    // ssh-agent prints the variables only after it has bound and listens on the socket.
    const testing::ProcessOutput output =
        testing::runOrThrow({"ssh-agent", "-s", "-a", socketPath_}, environment());
    static const std::regex agentPid("SSH_AGENT_PID=([0-9]+);");
    std::smatch match;
    if (!std::regex_search(output.standardOutput, match, agentPid))
        throw std::runtime_error("ssh-agent -s printed no SSH_AGENT_PID: " + output.standardOutput);
    pid_ = static_cast<pid_t>(std::stol(match[1]));
}

void ForkedSSHAgent::addKey() {
    const auto keyPath = directory_.path() / "id_ed25519";
    testing::runOrThrow({"ssh-keygen", "-q", "-N", "", "-C", "kestrel-bench-ed25519", "-t",
                         "ed25519", "-f", keyPath.string()},
                        environment());
    testing::runOrThrow({"ssh-add", "-q", keyPath.string()}, environment());
    std::filesystem::remove(keyPath);
    publicKey_ = withoutLineBreaks(testing::readTextFile(keyPath.string() + ".pub"));
    const std::string listed = testing::runOrThrow({"ssh-add", "-L"}, environment()).standardOutput;
    if (withoutLineBreaks(listed) != publicKey_)
        throw std::runtime_error("ssh-add -L lists other keys than the one added: " + listed);
}

void ForkedSSHAgent::stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stopDeadline;
    while (!hasEnded(pid_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_ = -1;
}

}  // namespace kestrel::bench
