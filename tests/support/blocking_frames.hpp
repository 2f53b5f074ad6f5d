#pragma once

// The relay's length-prefixed frames over a blocking socket, for the small stand-ins of
// end-to-end tests (an old relay, a man in the middle) that run on a thread of their own.

#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

#include "protocol/bytes.hpp"

namespace kestrel::testing {

// One frame's payload; std::runtime_error when the peer closes first or the frame is longer
// than limit.
inline Bytes receiveFrame(int connection, std::size_t limit = 64 * 1024) {
    std::uint8_t header[4];
    if (::recv(connection, header, sizeof header, MSG_WAITALL) != sizeof header)
        throw std::runtime_error("closed");
    const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                               std::size_t{header[2]} << 8 | header[3];
    if (length > limit) throw std::runtime_error("frame too long");
    Bytes payload(length);
    if (length > 0 &&
        ::recv(connection, payload.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length))
        throw std::runtime_error("closed");
    return payload;
}

inline void sendFrame(int connection, const Bytes& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("closed");
}

}  // namespace kestrel::testing
