#include "relay/socket_listeners.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "relay/agent_forwarder.hpp"
#include "relay/agent_socket_discovery.hpp"

namespace kestrel {
namespace {

using detail::UniqueFd;

// Agents come and go, and only a few are ever current.
constexpr std::size_t maxKnownFiles = 64;

// A socket connected to path without waiting, or none with `error` set to the errno of the
// failure. EAGAIN (a full listen backlog) is a failure too.
UniqueFd connectAtOnce(const std::string& path, int& error) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errno;
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

// Never connected to: a path that is no usable address.
bool unusable(const std::string& path) {
    return AgentSocketDiscovery::skipReason(path) || AgentForwarder::unusableAddress(path);
}

}  // namespace

std::optional<SocketListeners::SocketFile> SocketListeners::socketFileAt(const std::string& path) {
    const std::optional<FileStamp> stamp = fileStamp(path);
    if (!stamp) return std::nullopt;
    return SocketFile{stamp->device, stamp->inode, stamp->modifiedNanoseconds};
}

std::optional<SocketListeners::Listener> SocketListeners::known(
    const std::optional<SocketFile>& file) const {
    if (!file) return std::nullopt;
    const auto found = known_.find(*file);
    if (found == known_.end()) return std::nullopt;
    return found->second;
}

std::optional<SocketPeer> SocketListeners::listenerOf(int connectedFd, const std::string& path,
                                                      const std::optional<SocketFile>& file) {
    if (auto listener = known(file)) return std::move(*listener);
    Listener listener = socketPeer(connectedFd);
    if (file && socketFileAt(path) == file) {
        if (known_.size() >= maxKnownFiles) known_.clear();
        known_.emplace(*file, listener);
    }
    return listener;
}

std::optional<pid_t> SocketListeners::relayClientOf(int connectedFd, const std::string& path,
                                                    const std::optional<SocketFile>& file) {
    const Listener listener = listenerOf(connectedFd, path, file);
    if (!listener || listener->name != relayClientProgram) return std::nullopt;
    return listener->pid;
}

std::optional<std::string> SocketListeners::listeningProgram(const std::string& path) {
    if (unusable(path)) return std::nullopt;
    const std::optional<SocketFile> file = socketFileAt(path);
    // Answered without connecting when the socket file is known; a listener that has gone
    // since leaves nothing there to loop through.
    std::optional<Listener> listener = known(file);
    if (!listener) {
        int error = 0;
        const UniqueFd connection = connectAtOnce(path, error);
        if (!connection) return std::nullopt;
        listener = listenerOf(connection.get(), path, file);
    }
    if (!*listener) return std::nullopt;
    return std::move((*listener)->name);
}

std::optional<std::string> SocketListeners::listeningProblem(const std::string& path) {
    if (auto reason = AgentSocketDiscovery::skipReason(path)) return reason;
    if (auto failure = AgentForwarder::unusableAddress(path)) return failure->what();
    const std::optional<SocketFile> file = socketFileAt(path);
    int error = 0;
    const UniqueFd connection = connectAtOnce(path, error);
    if (!connection) {
        // A full backlog: an agent listens there, it is only busy.
        if (error == EAGAIN) return std::nullopt;
        return std::string("nothing accepts connections there (") + std::strerror(error) + ")";
    }
    if (const auto pid = relayClientOf(connection.get(), path, file)) {
        return "it is served by kestrel-agent (pid " + std::to_string(*pid) +
               "), which passes requests on to a relay, not to an SSH agent";
    }
    return std::nullopt;
}

}  // namespace kestrel
