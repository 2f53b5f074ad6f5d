/*
 * Lists the identities of an SSH agent over its Unix socket: it connects with 5-second send and
 * receive timeouts, sends one already framed request, then reads a 4-byte big-endian length and
 * that many body bytes, which SSHAgentProtocol checks and decodes. Every failure is thrown with
 * the socket path in its message.
 */
#include "app/relay/agent_keys.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace kestrel::cli {
namespace {

// Reads exactly size bytes, or throws.
void readAll(int fd, std::uint8_t* data, std::size_t size, const std::string& path) {
    // recv may return fewer bytes than asked for, so this loops; EINTR retries, while a receive
    // timeout comes back as an error and is thrown.
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got == 0) throw std::runtime_error(path + ": the agent closed the connection");
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path);
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

std::vector<SSHAgentIdentity> listAgentKeys(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero byte, which the zeroed address already
    // holds.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error(path + ": the path is too long for a socket");
    std::memcpy(address.sun_path, path.data(), path.size());
    detail::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    const timeval timeout{5, 0};  // an agent that hangs must not hang the command
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(),
                                path + ": cannot connect to the SSH agent socket");
    const Bytes request = SSHAgentProtocol::encodeRequestIdentities();  // framed already
    // MSG_NOSIGNAL turns an agent that closed its end into an error rather than a SIGPIPE; a
    // partial send also counts as a failure.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw std::system_error(errno, std::generic_category(), path);
    std::uint8_t prefix[4];
    readAll(fd.get(), prefix, sizeof prefix, path);
    // Big-endian: the bytes 00 00 01 05 give 261.
    const std::uint32_t length = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                                 std::uint32_t{prefix[2]} << 8 | prefix[3];
    // Checked before the body is allocated, so a bad prefix cannot make the command allocate a
    // huge buffer.
    if (length == 0 || length > 256 * 1024)
        throw std::runtime_error(path + ": the agent's answer is not one it could give");
    Bytes body(length);
    readAll(fd.get(), body.data(), body.size(), path);
    // Any other message type, such as the agent's failure answer, is reported as a refusal.
    if (SSHAgentProtocol::messageType(body) != SSHAgentMessageType::identitiesAnswer)
        throw std::runtime_error(path + ": the agent refused to list its keys");
    return SSHAgentProtocol::decodeIdentitiesAnswer(body);
}

}  // namespace kestrel::cli
