/*
 * Serves the relay's control socket: it accepts connections from this user only, reads
 * newline-delimited JSON requests and answers each through the connection's own queued writer.
 * "watch" and "show-panel" are handled here; every other command goes to ControlCommands. A
 * successful "pair" also registers a controller observer that later sends that code's result.
 * Connections are tracked by weak pointers, and the shared alive_ flag lets coroutines and
 * observer callbacks that outlive the server return without touching it. start binds the socket
 * and begins accepting; stop closes the acceptor and removes the socket file.
 */
#include "app/relay/control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>

#include "app/common/private_socket.hpp"
#include "app/relay/control_protocol.hpp"
#include "app/relay/face_feed.hpp"
#include "protocol/json_value.hpp"

namespace kestrel::control {

// One client of the control socket. Answers go out in order through one writer, because a
// pairing result can arrive while a command's answer is being written.
struct ControlServer::Connection {
    explicit Connection(asio::local::stream_protocol::socket s) : socket(std::move(s)) {}

    // The newline is added here, so callers pass bare JSON. At most one writeLoop runs at a time,
    // so lines go out in the order they were sent. self.lock() gives that loop a strong reference,
    // which keeps the connection alive until the outbox drains.
    void send(std::string line) {
        outbox.push_back(std::move(line) + "\n");
        if (writing) return;
        writing = true;
        asio::co_spawn(socket.get_executor(), writeLoop(self.lock()), asio::detached);
    }

    static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> connection) {
        // If the weak self had already expired, nothing is written.
        if (!connection) co_return;
        while (!connection->outbox.empty()) {
            const std::string line = std::move(connection->outbox.front());
            connection->outbox.pop_front();
            std::error_code error;
            co_await asio::async_write(connection->socket, asio::buffer(line),
                                       asio::redirect_error(asio::use_awaitable, error));
            // After a failed write the loop stops, and the unsent lines stay in the outbox.
            if (error) break;
        }
        connection->writing = false;
    }

    void close() {
        std::error_code ignored;
        socket.close(ignored);
    }

    asio::local::stream_protocol::socket socket;
    std::weak_ptr<Connection> self;
    std::deque<std::string> outbox;
    bool writing = false;
    std::optional<std::string> pairingCode;  // the code this client opened and waits on
    // Id returned by controller_.addObserver for a pending pairing result; forget removes it.
    std::optional<int> observer;
    std::unique_ptr<FaceFeed> feed;  // while a face watches through this connection
};

ControlServer::ControlServer(asio::any_io_executor executor, RelayController& controller,
                             ControlCommands& commands, FaceNotices& faces)
    : executor_(std::move(executor)),
      controller_(controller),
      commands_(commands),
      faces_(faces),
      alive_(std::make_shared<bool>(true)) {}

// Each live connection is forgotten so its observer and face feed stop calling into this server.
// Clearing *alive_ makes suspended reads and stray callbacks return early.
ControlServer::~ControlServer() {
    stop();
    for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) forget(*connection);
    }
    *alive_ = false;
}

// Removes a socket file left at the path, for example from an earlier run, before binding there.
void ControlServer::start(const std::string& path) {
    ::unlink(path.c_str());
    asio::local::stream_protocol::acceptor acceptor = cli::bindPrivateSocket(executor_, path);
    path_ = path;
    acceptor_.emplace(std::move(acceptor));
    asio::co_spawn(executor_, acceptLoop(), asio::detached);
}

void ControlServer::stop() {
    if (!acceptor_ || !acceptor_->is_open()) return;
    std::error_code ignored;
    acceptor_->close(ignored);
    ::unlink(path_.c_str());
}

asio::awaitable<void> ControlServer::acceptLoop() {
    for (;;) {
        std::error_code error;
        auto socket =
            co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, error));
        // stop() closes the acceptor, which ends the pending accept with operation_aborted and
        // ends this loop.
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (error) {
            co_await cli::pauseAfterAcceptError();
            continue;
        }
        if (!cli::peerIsThisUser(socket)) continue;  // dropped unanswered
        auto connection = std::make_shared<Connection>(std::move(socket));
        connection->self = connection;
        // Expired entries are pruned on each accept, so the list holds only connections still
        // alive or recently closed.
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
        asio::co_spawn(executor_, serveConnection(connection), asio::detached);
    }
}

asio::awaitable<void> ControlServer::serveConnection(std::shared_ptr<Connection> connection) {
    const std::shared_ptr<bool> alive = alive_;
    // The buffer is capped at maxLineLength, so a longer line makes async_read_until fail and the
    // loop below ends.
    asio::streambuf buffer(maxLineLength);
    for (;;) {
        std::error_code error;
        const std::size_t length = co_await asio::async_read_until(
            connection->socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
        // The server may have been destroyed while this coroutine was suspended, so nothing of it
        // may be touched after that.
        if (!*alive) co_return;
        if (error) break;
        // length counts the '\n', so the line keeps its newline; consume removes exactly this line
        // and leaves any bytes already read after it.
        std::string line(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
        buffer.consume(length);
        answer(*connection, line);
    }
    // A client that stops sending while it waits for its code to be used cancels the code; it
    // is still told the outcome before the connection closes.
    if (connection->pairingCode && controller_.pairingCode() == connection->pairingCode) {
        controller_.cancelPairing();
    }
    forget(*connection);
    // The writer holds the connection until its last answer is out; then it closes.
    if (connection->outbox.empty()) connection->close();
}

void ControlServer::answer(Connection& connection, const std::string& line) {
    nlohmann::json request;
    try {
        request = json::parseObject(asBytes(line));
    } catch (const std::exception&) {
        connection.send(errorAnswer("request is not a JSON object").dump());
        return;
    }
    // A request without "command" gets "", which goes to commands_.handle like any other command.
    const std::string command = request.value("command", "");
    if (command == "watch") {
        watch(connection, request.value("panel", false));
        return;
    }
    if (command == "show-panel") {
        connection.send(nlohmann::json{{"shown", faces_.showPanels()}}.dump());
        return;
    }
    const nlohmann::json reply = commands_.handle(request);
    connection.send(reply.dump());
    // Only a successful pair reply carries "code", which is why this runs only when the reply has
    // no "error".
    if (command == "pair" && !reply.contains("error")) {
        followPairing(connection, reply["code"].get<std::string>());
    }
}

void ControlServer::forget(Connection& connection) {
    if (connection.observer) controller_.removeObserver(*connection.observer);
    connection.observer.reset();
    connection.feed.reset();
}

// Waits for this code's window to end, and tells this client how.
void ControlServer::followPairing(Connection& connection, const std::string& code) {
    // forget drops any earlier observer or feed first, so a connection follows one thing at a
    // time. For example, a second "pair" on the same connection replaces the first one's observer.
    forget(connection);
    connection.pairingCode = code;
    std::weak_ptr<Connection> weak = connection.self;
    connection.observer =
        controller_.addObserver([this, weak, alive = alive_](const RelayEvent& event) {
            if (!*alive) return;
            const auto* ended = std::get_if<PairingEnded>(&event);
            auto client = weak.lock();
            // Each `pair` hears how its own code ended, never a newer or older one's.
            if (ended == nullptr || !client || ended->code != client->pairingCode) return;
            client->send(ControlCommands::pairingEnded(*ended).dump());
            // After the one result, the observer is removed and the code cleared, so later events
            // for this client are ignored.
            forget(*client);
            client->pairingCode.reset();
        });
}

// The connection becomes a face's, told what FaceFeed tells, until it closes.
void ControlServer::watch(Connection& connection, bool hasPanel) {
    forget(connection);
    std::weak_ptr<Connection> weak = connection.self;
    // Capturing only a weak pointer keeps the feed from holding the connection open after its
    // reader has ended.
    const auto send = [weak](const nlohmann::json& event) {
        if (auto client = weak.lock()) client->send(event.dump());
    };
    connection.feed =
        std::make_unique<FaceFeed>(executor_, controller_, commands_, faces_, send, hasPanel);
}

}  // namespace kestrel::control
