#pragma once

// Which program listens at an agent socket: the process the kernel recorded when listen() was
// called on it (SO_PEERCRED) and its name (/proc). The relay asks to find loops: a socket served
// by kestrel-agent passes requests on to a relay, maybe this one, rather than to an SSH agent.
//
// What it finds is remembered per socket file (see SocketFile): the kernel records a listener
// once, and another agent at the same path means another file. So it is read from /proc once
// per file rather than at every request, and an agent that has forked into the background
// since (as ssh-agent and kestrel-agent do) is still known by the name it had.
//
// Owned by the relay controller and lent to the request handler and the exchanges it runs
// (tests make their own). Relay thread only; no lock.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/socket_peer.hpp"

namespace kestrel {

class SocketListeners {
public:
    // The name of kestrel-agent's process, as listeningProgram gives it.
    static constexpr std::string_view relayClientProgram = "kestrel-agent";

    // The identity of a socket file, taken before connecting to it: device and inode, and its
    // modification time, which bind() sets, so that a new socket that reuses the inode of an
    // old one is another file too.
    using SocketFile = std::tuple<dev_t, ino_t, std::int64_t>;
    static std::optional<SocketFile> socketFileAt(const std::string& path);

    // The listener of connectedFd, just connected to path, whose file was `file` before
    // connecting. A file replaced while connecting is not remembered, since the connection may
    // have reached the old one.
    std::optional<SocketPeer> listenerOf(int connectedFd, const std::string& path,
                                         const std::optional<SocketFile>& file);

    // The listener of connectedFd (as listenerOf) when it is kestrel-agent.
    std::optional<pid_t> relayClientOf(int connectedFd, const std::string& path,
                                       const std::optional<SocketFile>& file);

    // The name of the process that listens at path: none when nothing accepts connections
    // there or that process has ended without having been seen. Connects and sends nothing;
    // a socket file seen before is answered without connecting.
    std::optional<std::string> listeningProgram(const std::string& path);

    // Whether an agent accepts connections at path now, found without waiting: none when one
    // does, otherwise one line saying why not. A socket served by kestrel-agent counts as not
    // accepting. For settings and status, never for a request: it connects and sends nothing.
    std::optional<std::string> listeningProblem(const std::string& path);

private:
    using Listener = std::optional<SocketPeer>;
    // What listenerOf found for the file before, if it has been asked.
    std::optional<Listener> known(const std::optional<SocketFile>& file) const;

    std::map<SocketFile, Listener> known_;
};

}  // namespace kestrel
