#pragma once

// The relay's answer to each agent request of a paired device. A request is first classified
// from its bytes alone (classifyAgentRequest); then the device's settings and the user decide
// (the keys it may use, asking before signing), the notice goes up for a signature, and the
// request goes to the local agent. What happened is kept as an activity record and told to the
// observer. Anything that cannot be relayed is answered with the agent failure message; a
// request the agent could not answer (no socket, a failed exchange, a loop) is caught here once
// as an AgentForwarderFailure and reported as it is, in an AgentFailure.
//
// Driven by a paired connection's loop, one request at a time per connection; any number of
// connections at once. Relay thread only (the executor given at construction): agent exchanges
// are asynchronous local-socket I/O on it, each with its own time limit, so a silent agent
// holds up only its own request. Destroy it only after stop() and once the relay thread has
// finished its pending work (or the io_context is stopped).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notice_presenter.hpp"
#include "protocol/bytes.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "protocol/uuid.hpp"
#include "relay/agent_exchanges.hpp"
#include "relay/agent_failure.hpp"
#include "relay/agent_socket_discovery.hpp"
#include "relay/paired_device_store.hpp"
#include "relay/pending_requests.hpp"
#include "relay/recent_activity.hpp"
#include "relay/relay_approval_window.hpp"
#include "relay/sign_approvals.hpp"
#include "relay/socket_listeners.hpp"

namespace kestrel {

// What a request asks for, read from its bytes alone.
struct ClassifiedRequest {
    enum class Action { refuse, listKeys, sign };
    Action action = Action::refuse;
    ActivityKind kind = ActivityKind::other;  // listKeys or sign for those types, even refused
    std::string refusal;                      // why, when refused
    // Of the first message, its length prefix included: all that goes on (0 when refused).
    std::size_t length = 0;
    SSHAgentProtocol::SignRequest signRequest;  // when sign
};

// Only list-keys and sign requests that can be read go on, and nothing of a held device.
ClassifiedRequest classifyAgentRequest(ByteView payload, bool deviceHeld);

class AgentRequestHandler {
public:
    // The user's custom agent socket path, asked again for every request.
    using SocketOverride = std::function<std::optional<std::string>()>;

    // Where an agent request comes from.
    struct RequestOrigin {
        std::string deviceName;
        std::optional<UUID> deviceID;
        bool fromThisHost = false;  // the connection came from an address of this machine
    };

    // Told what became of the requests, as it happens: the relay controller. Relay thread.
    class Observer {
    public:
        virtual ~Observer() = default;
        // A request got the failure reply without reaching the agent, and why.
        virtual void requestRefused(const std::string& deviceName, const std::string& reason) = 0;
        // A sign request waits for the user (its device asks before signing).
        virtual void approvalRequested(const SignApprovals::Request& request) = 0;
        // A request was answered, whichever way.
        virtual void requestHandled(const ActivityEntry& activity) = 0;
        // A request failed for want of the agent: none found, no answer, a loop.
        virtual void agentFailed(const AgentFailure& failure) = 0;
    };

    // A sign request reaches the agent this long after its notice went up, so the user sees
    // which device is asking before the agent's own prompt appears.
    static constexpr std::chrono::milliseconds noticeLeadTime{200};

    struct Deadlines {
        // One agent exchange, from connecting to the agent's socket to its whole reply.
        std::chrono::steady_clock::duration agentExchange = std::chrono::seconds(60);
        // A sign request of a device that asks first waits this long for the user.
        std::chrono::steady_clock::duration approval = SignApprovals::waitLimit;
    };

    // How requests reach the agent: where its socket is, and who listens there. Lent by the
    // owner (the relay controller), which keeps both for as long as the handler.
    struct AgentAccess {
        const AgentSocketDiscovery& sockets;
        SocketListeners& listeners;
    };

    // The store is read for every request (held, settings); notices shows the signature notice
    // and asks the user.
    AgentRequestHandler(asio::any_io_executor relayExecutor, PairedDeviceStore& store,
                        SocketOverride socketOverride, NoticePresenter& notices, AgentAccess agent);
    ~AgentRequestHandler();

    AgentRequestHandler(const AgentRequestHandler&) = delete;
    AgentRequestHandler& operator=(const AgentRequestHandler&) = delete;

    void setObserver(Observer* observer) { observer_ = observer; }
    void setDeadlines(const Deadlines& deadlines) { deadlines_ = deadlines; }

    // The reply to one agentRequest payload; never fails. Callers pass origin as a named
    // object, never a braced temporary: GCC 12 frees the strings of a braced temporary argument
    // of a coroutine twice.
    asio::awaitable<Bytes> handleAgentRequest(Bytes payload, RequestOrigin origin);

    // Ends one device's requests waiting for the agent or the user (it was revoked): none of
    // them may reach the agent later.
    void endRequests(const UUID& deviceID);
    // Ends every request waiting for the agent or the user (the relay is stopping).
    void stop();

    // The user's answer to a sign request waiting for it; false when none waits under that ID.
    bool decide(std::uint64_t requestID, ApprovalDecision decision);
    // The sign requests waiting for the user now, oldest first.
    std::vector<SignApprovals::Request> waitingApprovals() const;
    // Agent exchanges waiting for the agent right now.
    std::size_t agentExchangesInFlight() const noexcept { return agentExchanges_->size(); }

private:
    // The agent a request goes to, chosen when it arrives.
    struct AgentRoute {
        std::optional<std::string> customPath;
        std::optional<std::string> path;  // none when no socket was found
    };
    // The key of a sign request, as the agent reads it.
    struct SigningKey {
        Bytes key;                               // canonicalKey
        std::optional<std::string> fingerprint;  // none for a blob that is no key
    };

    // The reply to one request; what happened is written into activity.
    asio::awaitable<Bytes> answer(Bytes payload, const RequestOrigin& origin,
                                  ActivityEntry& activity);
    SigningKey nameSigningKey(const SSHAgentProtocol::SignRequest& request,
                              ActivityEntry& activity) const;
    AgentRoute routeAtArrival() const;
    bool loopsBack(ByteView request, const AgentRoute& route, const RequestOrigin& origin) const;
    asio::awaitable<Bytes> listKeys(Bytes request, AgentRoute route, DeviceSettings settings,
                                    const RequestOrigin& origin, ActivityEntry& activity);
    asio::awaitable<Bytes> sign(Bytes request, AgentRoute route, Bytes key,
                                DeviceSettings::Approval approval, const RequestOrigin& origin,
                                ActivityEntry& activity);
    // Why a sign request accepted earlier may no longer go to the agent: its device was revoked
    // or held, the key taken from it, or the relay is stopping. None when it may.
    std::optional<std::string> whyNotSignNow(const PendingRequests::Registration& pending,
                                             const RequestOrigin& origin,
                                             const ActivityEntry& activity) const;
    // Whether the user allows the signature; the activity says why not.
    asio::awaitable<bool> askUser(Bytes key, std::string detail, const RequestOrigin& origin,
                                  ActivityEntry& activity);
    asio::awaitable<Bytes> forwardToAgent(Bytes request, AgentRoute route,
                                          const RequestOrigin& origin, ActivityEntry& activity);
    // Learns the keys' comments from an identities answer, and narrows it to the keys the
    // device may use.
    Bytes readIdentities(Bytes reply, const DeviceSettings& settings, ActivityEntry& activity);
    Bytes refuse(const RequestOrigin& origin, ActivityEntry& activity, const std::string& reason);
    void reportAgentFailure(const RequestOrigin& origin, ActivityEntry& activity,
                            std::optional<std::string> socketPath, AgentForwarderFailure error);

    PairedDeviceStore& store_;
    SocketOverride socketOverride_;
    AgentAccess agent_;
    Observer* observer_ = nullptr;
    Deadlines deadlines_;
    std::shared_ptr<RelayApprovalWindow> approvalWindow_;
    std::shared_ptr<AgentExchanges> agentExchanges_;
    std::shared_ptr<SignApprovals> signApprovals_;
    std::shared_ptr<PendingRequests> pendingSigns_;
    std::uint64_t requestCount_ = 0;  // numbers requests for the activity and for allow|deny
    // The comments of the agent's keys, by key blob (as text: GCC 12 warns falsely about
    // comparing byte vectors in an optimised build), as the agent last listed them.
    std::map<std::string, std::string> keyComments_;
};

}  // namespace kestrel
