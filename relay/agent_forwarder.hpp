#pragma once

// The relay holds no keys: every agent request a paired client sends is passed to the SSH agent
// of this machine over its Unix-domain socket, and the reply is passed back unchanged. This unit
// makes one such request/reply exchange (AgentSocketDiscovery finds the socket).
//
// forward is asynchronous I/O on the caller's executor (the relay thread): it never blocks that
// thread, so a silent agent holds up only the request waiting for it. Each exchange owns its
// socket and timers; what it shares is the SocketListeners it is lent, on the same thread.

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/bytes.hpp"
#include "relay/agent_forwarder_error.hpp"

namespace kestrel {

class SocketListeners;

namespace AgentForwarder {

// The longest reply body accepted: one less than 256 KiB, the most an OpenSSH agent sends.
inline constexpr std::uint32_t maxResponseLength = 262143;
// The path field of a BSD sockaddr_un is 104 bytes with its terminating zero. Linux has 108,
// but the relay keeps the portable limit so a path that works here works on every platform.
inline constexpr std::size_t maxSocketPathLength = 103;

// The failure that stands for a path that is no connect address, or none when it is one: too
// long (noSocketPath), or empty or beginning with a zero byte (connectFailed, ENOENT), which
// would name a socket in Linux's abstract namespace rather than a file.
std::optional<AgentForwarderFailure> unusableAddress(const std::string& path);

// One exchange on a new connection, as asynchronous I/O on the caller's executor: connects,
// writes request unchanged, reads one reply and returns it with its 4-byte length prefix. The
// whole exchange must end within timeLimit (see AgentForwarderFailure::outOfTime). A reply body
// must be 1 to maxResponseLength bytes. A socket whose listener `listeners` finds to be
// kestrel-agent fails with relayLoop before anything is written. Never returns a partial reply;
// every failure throws AgentForwarderFailure, carrying the step it happened at; the socket is
// closed on every path. A signal emitted on `cancellation` ends the exchange at once with
// `cancelled`; the cancellation of the coroutine that awaits it, with readFailed.
asio::awaitable<Bytes> forward(Bytes request, std::string socketPath,
                               std::chrono::steady_clock::duration timeLimit,
                               SocketListeners& listeners,
                               asio::cancellation_slot cancellation = {});

}  // namespace AgentForwarder
}  // namespace kestrel
