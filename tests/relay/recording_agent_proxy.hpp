#pragma once

// RecordingAgentProxy: a pass-through in front of a real ssh-agent that notes the type of every
// request the agent is sent, so that a test can tell whether the agent was asked at all (for a
// key added with `ssh-add -c`, or a hardware key, being asked is what shows the user a prompt).
// The agent answers everything itself; the proxy only copies bytes.
//
// Runs on the test's io_context (the relay thread of the test), serving each connection as the
// agent does: request, reply, until the client closes. The io_context must outlive it or be
// stopped; what its coroutines share lives on the heap, so they may outlive the proxy object.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/bytes.hpp"

namespace kestrel::testing {

class RecordingAgentProxy {
public:
    // Listens on socketPath (which must not exist) before returning, and passes every request
    // on to the agent at agentPath.
    RecordingAgentProxy(asio::io_context& io, const std::filesystem::path& socketPath,
                        std::string agentPath)
        : state_(std::make_shared<State>(io, socketPath.string(), std::move(agentPath))) {
        asio::co_spawn(io, acceptLoop(state_), asio::detached);
    }
    ~RecordingAgentProxy() {
        std::error_code ignored;
        state_->acceptor.close(ignored);
    }
    RecordingAgentProxy(const RecordingAgentProxy&) = delete;
    RecordingAgentProxy& operator=(const RecordingAgentProxy&) = delete;

    const std::string& socketPath() const noexcept { return state_->socketPath; }
    // The message type of each request sent on to the agent, in order.
    const std::vector<std::uint8_t>& requestTypes() const noexcept { return state_->types; }
    // How many sign requests (type 13) the agent has been sent.
    std::size_t signRequests() const {
        return static_cast<std::size_t>(
            std::count(state_->types.begin(), state_->types.end(), std::uint8_t{13}));
    }

private:
    using Socket = asio::local::stream_protocol::socket;

    struct State {
        State(asio::io_context& io, std::string path, std::string agent)
            : socketPath(std::move(path)),
              agentPath(std::move(agent)),
              acceptor(io, asio::local::stream_protocol::endpoint(socketPath)) {}

        std::string socketPath;
        std::string agentPath;
        asio::local::stream_protocol::acceptor acceptor;
        std::vector<std::uint8_t> types;
    };

    static asio::awaitable<Bytes> readMessage(Socket& socket) {
        Bytes message(4);
        co_await asio::async_read(socket, asio::buffer(message), asio::use_awaitable);
        const std::size_t length = std::size_t{message[0]} << 24 | std::size_t{message[1]} << 16 |
                                   std::size_t{message[2]} << 8 | message[3];
        message.resize(4 + length);
        co_await asio::async_read(socket, asio::buffer(message.data() + 4, length),
                                  asio::use_awaitable);
        co_return message;
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
        for (;;) {
            Socket client = co_await state->acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(client)),
                           asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> state, Socket client) {
        Socket agent(client.get_executor());
        co_await agent.async_connect(asio::local::stream_protocol::endpoint(state->agentPath),
                                     asio::use_awaitable);
        for (;;) {
            const Bytes request = co_await readMessage(client);
            state->types.push_back(request.size() > 4 ? request[4] : 0);
            co_await asio::async_write(agent, asio::buffer(request), asio::use_awaitable);
            const Bytes reply = co_await readMessage(agent);
            co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kestrel::testing
