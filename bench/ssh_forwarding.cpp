#include "ssh_forwarding.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrel::bench {
namespace {

using namespace std::chrono_literals;

// This is shared by sshd's start and the wait for the forwarded socket, so the two together get 20
// seconds.
constexpr auto startDeadline = 20s;
// What the session's command prints before its agent socket.
constexpr std::string_view socketMarker = "forwarded-agent ";

std::optional<std::string> findProgram(const std::string& name, std::string directories) {
    // The system sbin directories are appended because sshd is usually installed there, outside
    // many users' PATH.
    directories += ":/usr/sbin:/sbin";
    // Each segment runs up to the next ':' or the end. A missing ':' makes end the string size,
    // and start becomes size+1, which ends the loop. So "/usr/bin" tries /usr/bin/sshd,
    // /usr/sbin/sshd, then /sbin/sshd.
    for (std::size_t start = 0; start <= directories.size();) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Flushing here surfaces write errors before the stream's destructor would hide them.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The last lines of a log, for an error message.
std::string lastLines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        tail += (tail.empty() ? "" : " / ") + lines[i];
    return tail;
}

std::string sshdConfig(const std::filesystem::path& directory) {
    const std::string d = directory.string();
    // Every path points into the given directory, so the server uses no system host key or
    // authorized_keys.
    return "HostKey " + d + "/host_key\n" +                    //
           "AuthorizedKeysFile " + d + "/authorized_keys\n" +  //
           "PidFile none\n"
           "PubkeyAuthentication yes\n"
           "PasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\n"
           "PermitRootLogin prohibit-password\n"
           "AllowAgentForwarding yes\n"
           "PermitUserRC no\n"
           "PrintMotd no\n"
           // No PAM without systemd's session machinery; files under /tmp (mode 1777) fail
           // StrictModes' ownership check.
           "UsePAM no\n"
           "StrictModes no\n";
}

}  // namespace

std::optional<SSHForwarding::Programs> SSHForwarding::installed() {
    const char* path = std::getenv("PATH");
    // Without PATH, /usr/bin and /bin are searched, plus the sbin directories that findProgram
    // adds.
    const std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    auto sshd = findProgram("sshd", directories);
    auto ssh = findProgram("ssh", directories);
    if (!sshd || !ssh) return std::nullopt;
    return Programs{*sshd, *ssh};
}

SSHForwarding::SSHForwarding(const Programs& programs, std::uint16_t port,
                             const std::string& agentSocket, const std::filesystem::path& identity,
                             const std::vector<std::string>& authorizedKeys) {
    const std::filesystem::path& d = directory_.path();
    // HOME is the temporary directory for every program started here.
    const auto environment = testing::environmentWith({{"HOME", d.string()}});
    // -N "" gives the host key no passphrase, so sshd can load it unattended.
    testing::runOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench-host", "-f",
                         (d / "host_key").string()},
                        environment);
    std::string keys;
    for (const std::string& key : authorizedKeys) keys += key + "\n";
    writeFile(d / "authorized_keys", keys);
    writeFile(d / "sshd_config", sshdConfig(d));
    const std::string hostKey = testing::readTextFile(d / "host_key.pub");
    // known_hosts needs the bracketed host form for a non-default port. Cutting at the last space
    // drops the "bench-host" comment, leaving the key type and key.
    writeFile(d / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " +
                                     hostKey.substr(0, hostKey.rfind(' ')) + "\n");
    // sshd running as root wants its privilege separation directory, which only a system's
    // service manager would otherwise create.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");

    const std::filesystem::path log = d / "sshd.log";
    // -D keeps sshd in the foreground as this child, and -E sends its log to the file polled
    // below.
    sshd_.emplace(std::vector<std::string>{programs.sshd, "-D", "-f", (d / "sshd_config").string(),
                                           "-E", log.string(), "-p", std::to_string(port), "-o",
                                           "ListenAddress=127.0.0.1"},
                  environment);
    const auto deadline = std::chrono::steady_clock::now() + startDeadline;
    // The log is re-read every 10 ms until the line appears or the deadline passes.
    while (testing::readTextFile(log).find("Server listening") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("sshd did not start: " +
                                     lastLines(testing::readTextFile(log), 3));
        std::this_thread::sleep_for(10ms);
    }

    // The command prints the session's agent socket, then stays until the session ends
    // (its parent is sshd's process for the session).
    ssh_.emplace(
        std::vector<std::string>{
            programs.ssh,
            "-F",
            "/dev/null",
            "-A",
            "-T",
            "-p",
            std::to_string(port),
            "-o",
            "BatchMode=yes",
            "-o",
            "UserKnownHostsFile=" + (d / "known_hosts").string(),
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "IdentityAgent=" + agentSocket,
            "-o",
            "IdentityFile=" + identity.string(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "ForwardAgent=yes",
            "-o",
            "LogLevel=ERROR",
            "127.0.0.1",
            "echo \"" + std::string(socketMarker) +
                "$SSH_AUTH_SOCK\"; while kill -0 $PPID 2>/dev/null; do sleep 1; done"},
        environment);
    // Each wait gets only the time left before the shared deadline. Lines before the marker are
    // skipped, and the loop ends at the marker or when readLine yields nothing.
    while (const auto line = ssh_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        if (line->rfind(socketMarker, 0) == 0) {
            // Everything after the marker is the session's SSH_AUTH_SOCK as the remote shell saw
            // it.
            socketPath_ = line->substr(socketMarker.size());
            break;
        }
    }
    // An empty path means the marker never came, so the error carries both ssh's stderr and sshd's
    // log.
    if (socketPath_.empty())
        throw std::runtime_error(
            "ssh -A gave no forwarded agent socket: " + lastLines(ssh_->standardError(), 3) +
            "; sshd: " + lastLines(testing::readTextFile(log), 3));
}

SSHForwarding::~SSHForwarding() {
    // ssh is stopped first so the session ends before its server. An optional that was never
    // filled is skipped.
    for (auto* process : {&ssh_, &sshd_}) {
        if (!*process) continue;
        (*process)->signal(SIGTERM);
        (*process)->wait();
    }
}

}  // namespace kestrel::bench
