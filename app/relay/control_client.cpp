/*
 * Connects the CLI to the relay's control socket and exchanges newline-delimited JSON with it.
 * connect first checks that the socket's directory is private to this user, then connects, then
 * checks that the listener runs as this user, so nothing is sent to a relay of someone else. send
 * writes one request line, and receive splits the incoming bytes on newlines, keeping any partial
 * line in buffer_ for the next call. The free function request combines the two under one overall
 * deadline, retrying receives cut short by signals until an answer, end of stream or the deadline.
 */
#include "app/relay/control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/socket_peer.hpp"

namespace kestrel::control {

namespace {

// What the relay requires of the directory it creates for the control socket, checked before
// anything is sent through it. False when there is no directory: no relay has run.
bool checkSocketDirectory(const std::string& directory) {
    // Stays empty when privateDirectoryProblem finds nothing wrong; any other failure to inspect
    // the directory is rethrown below.
    std::optional<DirectoryProblem> problem;
    try {
        problem = privateDirectoryProblem(directory);
    } catch (const std::system_error& error) {
        // A missing directory, or a path component that is a file, means no relay ever created it,
        // so connect reports "no relay" rather than an error.
        if (error.code() == std::errc::no_such_file_or_directory ||
            error.code() == std::errc::not_a_directory)
            return false;
        throw;
    }
    if (!problem) return true;
    // The advice depends on ownership: this user can tighten a directory of their own, but one
    // owned by another user can only be removed or avoided.
    const std::string remedy = problem->ownedByThisUser
                                   ? "chmod 700 it, then restart the relay"
                                   : "remove it, or point XDG_RUNTIME_DIR at a directory of "
                                     "your own";
    throw UntrustedRelay("refusing " + directory + ": " + problem->reason +
                         "; another user may be impersonating the relay (" + remedy + ")");
}

// Only a relay of this user's own may hear its commands; root's CLI talks to root's relay only.
void checkListener(int connectedFd, const std::string& path) {
    // Checked on the connected socket itself, because a socket file in a private directory can
    // still be bound by a process of another user; an unknown peer is refused too.
    const std::optional<uid_t> peer = socketPeerUser(connectedFd);
    if (peer && *peer == ::geteuid()) return;
    throw UntrustedRelay(
        "refusing " + path + ": the process listening there runs as " +
        (peer ? "uid " + std::to_string(*peer) : std::string("an unknown user")) +
        ", not you (uid " + std::to_string(::geteuid()) +
        "); another user may be impersonating the relay (stop that process, or remove the "
        "socket)");
}

}  // namespace

std::optional<ControlClient> ControlClient::connect(const std::string& path) {
    // The directory is checked before connecting, so a connect to a socket planted by another user
    // never happens.
    if (!checkSocketDirectory(parentDirectory(path))) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path, hence >= and the copy of size()
    // + 1 bytes below.
    if (path.size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                "control socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the control connection out of any program this process later runs.
    detail::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // No socket file, a stale socket with nobody listening, or a non-directory on the path all
        // mean no relay is running for this user.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) return std::nullopt;
        throw std::system_error(error, std::generic_category(),
                                "cannot reach the relay at " + path);
    }
    // Runs before the client is returned, so a caller never gets a client connected to another
    // user's process.
    checkListener(fd.get(), path);
    return ControlClient(std::move(fd));
}

void ControlClient::send(const nlohmann::json& request) {
    // The protocol is one JSON document per line; dump() with no indent keeps it on one line.
    const std::string line = request.dump() + "\n";
    std::size_t sent = 0;
    // send may write only part of the line, so the loop continues from the first unsent byte until
    // all of it is out.
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a relay that has gone away into an error here instead of a SIGPIPE
        // that would kill the CLI.
        const ssize_t written =
            ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::system_error(errno, std::generic_category(), "lost the relay");
        sent += static_cast<std::size_t>(written);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left of the time until the deadline, for poll(): -1 (no limit) without one.
int millisecondsUntil(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounded up so a sub-millisecond remainder does not become 0 too early: 2.4 ms left gives 3.
    // A deadline already passed gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::string spoken(std::chrono::milliseconds duration) {
    // Whole seconds read as seconds, anything else in milliseconds: 10000 gives "10 s", 1500 gives
    // "1500 ms".
    if (duration.count() % 1000 != 0) return std::to_string(duration.count()) + " ms";
    return std::to_string(duration.count() / 1000) + " s";
}

}  // namespace

std::optional<nlohmann::json> ControlClient::receive(int timeoutMs) {
    // Reset on every call, so interrupted() describes only the most recent receive.
    interrupted_ = false;
    // One deadline for the whole line, so that a trickle of bytes cannot stretch the wait.
    std::optional<Clock::time_point> deadline;
    if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A line already buffered from an earlier read is returned without touching the socket;
        // nlohmann::json::parse throws on a line that is not JSON.
        if (const std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
            const std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return nlohmann::json::parse(line);
        }
        // Only after the buffer holds no whole line: bytes after the last newline at end of stream
        // are never returned.
        if (atEnd_) return std::nullopt;
        pollfd waiting{fd_.get(), POLLIN, 0};
        // Each poll waits only for what is left of the one deadline, so several partial reads
        // cannot add up to more than timeoutMs.
        const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            interrupted_ = true;
            return std::nullopt;
        }
        if (ready == 0) return std::nullopt;
        char chunk[4096];
        const ssize_t received = ::read(fd_.get(), chunk, sizeof chunk);
        if (received < 0 && errno == EINTR) {
            interrupted_ = true;
            return std::nullopt;
        }
        if (received < 0) throw std::system_error(errno, std::generic_category(), "lost the relay");
        // End of stream is remembered; the loop runs once more to hand out any line still in the
        // buffer before returning none.
        if (received == 0) atEnd_ = true;
        buffer_.append(chunk, static_cast<std::size_t>(received));
    }
}

std::optional<pid_t> ControlClient::peerProcess() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The pid the kernel recorded for the peer; zero or negative is treated as unknown.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0)
        return std::nullopt;
    return credentials.pid;
}

// Only the writing half is shut, so answers can still be read after the relay sees end of input.
void ControlClient::finishSending() { ::shutdown(fd_.get(), SHUT_WR); }

nlohmann::json request(ControlClient& client, const nlohmann::json& request,
                       std::chrono::milliseconds timeout) {
    // Fixed once before sending, so time spent in send and in every retried receive counts against
    // the same timeout.
    const Clock::time_point deadline = Clock::now() + timeout;
    client.send(request);
    for (;;) {
        const int left = millisecondsUntil(deadline);
        // Zero means the deadline has passed; receive is never called with 0, which would only
        // poll once.
        if (left == 0) {
            throw std::runtime_error("the relay does not answer (no answer in " + spoken(timeout) +
                                     "); it may be stuck");
        }
        // A none without end of stream is a timeout or a signal; the loop goes round again and the
        // deadline check decides which.
        if (auto answer = client.receive(left)) return *answer;
        if (client.atEnd())
            throw std::runtime_error("the relay closed the connection without answering");
    }
}

}  // namespace kestrel::control
