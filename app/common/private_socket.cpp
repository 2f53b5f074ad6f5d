/*
 * Creates a Unix-domain listening socket whose file only its owner can use, checks that a
 * connected peer runs under this process's effective user, and gives an accept loop a short
 * awaitable pause after a failed accept so that repeated errors do not spin.
 */
#include "app/common/private_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <system_error>

#include "platform/socket_peer.hpp"

namespace kestrel::cli {

asio::local::stream_protocol::acceptor bindPrivateSocket(const asio::any_io_executor& executor,
                                                         const std::string& path) {
    // umask is process-wide, so it is narrowed only around open and bind and put back before any
    // throw; 0177 leaves the socket file readable and writable by its owner alone.
    const mode_t previous = ::umask(0177);
    asio::local::stream_protocol::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(asio::local::stream_protocol(), error);
    if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(path), error);
    ::umask(previous);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw std::system_error(error, "cannot create the socket " + path);
    return acceptor;
}

bool peerIsThisUser(asio::local::stream_protocol::socket& socket) {
    const std::optional<uid_t> peer = socketPeerUser(socket.native_handle());
    // A peer whose user cannot be read counts as another user.
    return peer && *peer == ::geteuid();
}

asio::awaitable<void> pauseAfterAcceptError() {
    // The wait's error is captured and ignored, so a cancelled timer ends the pause without
    // throwing.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    std::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace kestrel::cli
