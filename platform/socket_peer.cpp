#include "platform/socket_peer.hpp"

#include <sys/socket.h>

#include <utility>

#include "platform/regular_file.hpp"

namespace kestrel {

std::optional<SocketPeer> socketPeer(int connectedFd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connectedFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
        return std::nullopt;
    }
    // comm is at most 16 bytes; a pid reused since by another process names that one, which
    // is no worse than the listener having ended.
    std::optional<RegularFile> comm =
        readRegularFile("/proc/" + std::to_string(peer.pid) + "/comm", 4096);
    if (!comm) return std::nullopt;
    std::string name = std::move(comm->text);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return SocketPeer{peer.pid, std::move(name)};
}

std::optional<uid_t> socketPeerUser(int connectedFd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connectedFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return std::nullopt;
    }
    return peer.uid;
}

}  // namespace kestrel
