#include "relay/agent_forwarder.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "relay/socket_listeners.hpp"
#include "relay/stream_messages.hpp"

namespace kestrel::AgentForwarder {
namespace {

using LocalSocket = asio::local::stream_protocol::socket;
using Step = AgentForwarderFailure::Step;

// The longest pause between two tries to connect to an agent whose listen backlog is full.
constexpr std::chrono::milliseconds maxConnectPause{100};

// An exchange's socket and pause, where it is, and why it was ended early, if it was. Shared
// with the handlers that end it (its time limit, a cancellation), which may run after it is
// over: they close the socket and cancel the pause, so that whatever the exchange waits for
// fails at once. Cheaper than racing the exchange against them as coroutines, which every
// request would pay.
struct ExchangeControl {
    enum class Stop { none, timedOut, cancelled };

    ExchangeControl(const asio::any_io_executor& executor,
                    std::chrono::steady_clock::duration limit)
        : socket(executor), pause(executor), timeLimit(limit) {}

    void stop(Stop why) {
        if (ended || stopped != Stop::none) return;
        stopped = why;
        std::error_code ignored;
        socket.close(ignored);
        pause.cancel();
    }

    // The failure of the current step: what ending it early made of it, else `error` itself.
    AgentForwarderFailure failure(AgentForwarderError error, int errnoValue = 0) const {
        if (stopped == Stop::timedOut) return AgentForwarderFailure::outOfTime(step, timeLimit);
        if (stopped == Stop::cancelled)
            return AgentForwarderFailure(AgentForwarderError::cancelled, 0, step);
        return AgentForwarderFailure(error, errnoValue, step);
    }

    LocalSocket socket;
    asio::steady_timer pause;  // between tries to connect to an agent whose backlog is full
    std::chrono::steady_clock::duration timeLimit;
    Step step = Step::connecting;
    Stop stopped = Stop::none;
    bool ended = false;
};

// A Unix-socket connect that does not block never waits in the kernel: it succeeds, or fails,
// or finds the agent's listen backlog full (EAGAIN). Asio takes that last answer for a
// connection in progress and waits for it, or reports it done, so the system call is made here
// and tried again, a little later each time, until it gets another answer or the caller's time
// limit ends it.
asio::awaitable<void> connectWhenAccepted(ExchangeControl& control, const std::string& path) {
    std::error_code error;
    control.socket.open(asio::local::stream_protocol(), error);
    if (!error) control.socket.non_blocking(true, error);
    if (error) throw control.failure(AgentForwarderError::connectFailed, error.value());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (auto wait = std::chrono::milliseconds(1);; wait = std::min(wait * 2, maxConnectPause)) {
        if (::connect(control.socket.native_handle(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof address) == 0) {
            co_return;
        }
        const int connectErrno = errno;
        if (connectErrno != EAGAIN && connectErrno != EINTR)
            throw control.failure(AgentForwarderError::connectFailed, connectErrno);
        control.pause.expires_after(wait);
        co_await control.pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error) throw control.failure(AgentForwarderError::connectFailed, ECANCELED);
    }
}

asio::awaitable<Bytes> exchange(ExchangeControl& control, const std::string& path, ByteView request,
                                SocketListeners& listeners) {
    const std::optional<SocketListeners::SocketFile> file = SocketListeners::socketFileAt(path);
    co_await connectWhenAccepted(control, path);
    if (listeners.relayClientOf(control.socket.native_handle(), path, file))
        throw AgentForwarderFailure::loop(AgentForwarderFailure::Loop::listenerIsRelayClient);

    control.step = Step::writing;
    if (co_await writeAtOnce(control.socket, request))
        throw control.failure(AgentForwarderError::writeFailed);

    control.step = Step::reading;
    Bytes reply;
    const PrefixedRead read = co_await readPrefixed(control.socket, reply, maxResponseLength);
    if (read.lengthOutOfRange) throw control.failure(AgentForwarderError::shortResponse);
    if (read.error) {
        throw control.failure(read.error == asio::error::eof ? AgentForwarderError::shortResponse
                                                             : AgentForwarderError::readFailed);
    }
    // Anything after the one reply asked for is no part of it.
    reply.resize(read.size);
    co_return reply;
}

// Ends an exchange's time limit and cancellation however the exchange ends, so that neither
// touches it afterwards.
struct ExchangeEnd {
    ExchangeControl& control;
    asio::steady_timer& deadline;
    asio::cancellation_slot& cancellation;

    ~ExchangeEnd() {
        control.ended = true;
        deadline.cancel();
        if (cancellation.is_connected()) cancellation.clear();
    }
};

}  // namespace

std::optional<AgentForwarderFailure> unusableAddress(const std::string& path) {
    if (path.size() > maxSocketPathLength) {
        return AgentForwarderFailure(AgentForwarderError::noSocketPath);
    }
    if (path.empty() || path.front() == '\0') {
        return AgentForwarderFailure(AgentForwarderError::connectFailed, ENOENT, Step::connecting);
    }
    return std::nullopt;
}

asio::awaitable<Bytes> forward(Bytes request, std::string socketPath,
                               std::chrono::steady_clock::duration timeLimit,
                               SocketListeners& listeners, asio::cancellation_slot cancellation) {
    if (auto failure = unusableAddress(socketPath)) throw *failure;
    const auto executor = co_await asio::this_coro::executor;
    const auto control = std::make_shared<ExchangeControl>(executor, timeLimit);
    using Stop = ExchangeControl::Stop;
    asio::steady_timer deadline(executor, timeLimit);
    deadline.async_wait([control](const std::error_code& waitError) {
        if (!waitError) control->stop(Stop::timedOut);
    });
    if (cancellation.is_connected()) {
        cancellation.assign([control](asio::cancellation_type) { control->stop(Stop::cancelled); });
    }
    const ExchangeEnd end{*control, deadline, cancellation};
    Bytes reply;
    bool awaiterCancelled = false;
    try {
        reply = co_await exchange(*control, socketPath, request, listeners);
    } catch (const AgentForwarderFailure&) {
        throw;
    } catch (const std::system_error&) {
        // The coroutine that awaits the exchange was cancelled: its next wait threw.
        awaiterCancelled = true;
    }
    if (awaiterCancelled) throw control->failure(AgentForwarderError::readFailed);
    co_return reply;
}

}  // namespace kestrel::AgentForwarder
