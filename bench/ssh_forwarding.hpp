#pragma once

// What a user who wants another computer's agent picks today: `ssh -A`. An sshd on loopback with
// a host key, authorized keys and configuration of its own, and one `ssh -A` session to it whose
// agent is a given socket. The socket that sshd makes for the session on the "remote" side (this
// same machine) is where that session's programs reach the agent: the peer the relay is measured
// against. Nothing of the system's SSH configuration is read or changed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace kestrel::bench {

class SSHForwarding {
public:
    // sshd and ssh from PATH (sshd also from /usr/sbin), or none when either is missing.
    struct Programs {
        std::string sshd;
        std::string ssh;
    };
    static std::optional<Programs> installed();

    // Starts sshd on 127.0.0.1:port accepting the keys in authorizedKeys (one public key line
    // each), then `ssh -A` to it with agentSocket as its agent, logging in with the agent's key
    // whose public key file is identity; waits until the session names its forwarded socket.
    // Throws std::runtime_error, with the end of sshd's log, when a step fails.
    SSHForwarding(const Programs& programs, std::uint16_t port, const std::string& agentSocket,
                  const std::filesystem::path& identity,
                  const std::vector<std::string>& authorizedKeys);
    // Ends the ssh session, then sshd.
    ~SSHForwarding();
    SSHForwarding(const SSHForwarding&) = delete;
    SSHForwarding& operator=(const SSHForwarding&) = delete;

    // The forwarded agent socket: SSH_AUTH_SOCK inside the session.
    const std::string& socketPath() const noexcept { return socketPath_; }

private:
    testing::TemporaryDirectory directory_;
    std::optional<testing::ChildProcess> sshd_;
    std::optional<testing::ChildProcess> ssh_;
    std::string socketPath_;
};

}  // namespace kestrel::bench
