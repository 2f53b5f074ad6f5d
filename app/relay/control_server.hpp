#pragma once

// Serves the control socket of a running relay (see control_protocol.hpp). Only processes of
// the same user may connect: the directory is 0700, the socket 0600, and each peer's uid is
// checked again with SO_PEERCRED. Relay thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/relay/control_commands.hpp"
#include "app/relay/face_notices.hpp"

namespace kestrel::control {

class ControlServer {
public:
    ControlServer(asio::any_io_executor executor, RelayController& controller,
                  ControlCommands& commands, FaceNotices& faces);
    ~ControlServer();

    // Binds the socket at path (replacing a stale one: the caller holds the instance lock).
    void start(const std::string& path);
    void stop();

private:
    struct Connection;

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serveConnection(std::shared_ptr<Connection> connection);
    void answer(Connection& connection, const std::string& line);
    void followPairing(Connection& connection, const std::string& code);
    void watch(Connection& connection, bool hasPanel);
    void forget(Connection& connection);

    asio::any_io_executor executor_;
    RelayController& controller_;
    ControlCommands& commands_;
    FaceNotices& faces_;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::string path_;
    std::shared_ptr<bool> alive_;
    // Open connections: what they follow of the controller ends with this server, even where
    // a connection itself outlives it until the event loop lets it go.
    std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace kestrel::control
