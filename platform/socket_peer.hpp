#pragma once

// Which process is at the other end of a connected Unix-domain socket. Any thread.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrel {

struct SocketPeer {
    pid_t pid = 0;
    std::string name;  // /proc/PID/comm, without its newline
};

// The process that listens on the other end of connectedFd, as the kernel recorded it when
// listen() was called (SO_PEERCRED), and its name; none when that process has ended since (an
// agent that forked into the background after binding its socket) or the kernel does not say.
std::optional<SocketPeer> socketPeer(int connectedFd);

// The user the process at the other end of connectedFd ran as when it called listen() or
// connect() (SO_PEERCRED: its effective uid, which no later setuid changes); none when the
// kernel does not say.
std::optional<uid_t> socketPeerUser(int connectedFd);

}  // namespace kestrel
