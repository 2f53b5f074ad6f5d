#include "relay/agent_request_handler.hpp"

#include <map>
#include <optional>
#include <string_view>

#include "relay/agent_forwarder.hpp"
#include "relay/sign_purpose.hpp"

namespace kestrel {
namespace {

// Why a request type does not go to the agent, in words for the log (the numbers are OpenSSH's).
std::string describeRefusedRequest(std::uint8_t type) {
    static const std::map<std::uint8_t, std::string_view> names = {
        {1, "list protocol 1 keys"},
        {7, "add a protocol 1 key"},
        {8, "remove a protocol 1 key"},
        {9, "remove all protocol 1 keys"},
        {17, "add a key"},
        {18, "remove a key"},
        {19, "remove all keys"},
        {20, "add a smartcard key"},
        {21, "remove a smartcard key"},
        {22, "lock the agent"},
        {23, "unlock the agent"},
        {25, "add a constrained key"},
        {26, "add a constrained smartcard key"},
        {27, "an extension"},
    };
    const auto name = names.find(type);
    return "request type " + std::to_string(type) +
           (name != names.end() ? " (" + std::string(name->second) + ")" : std::string()) +
           " is not relayed";
}

// A request from this machine that arrives while the very same one waits for the agent at the
// same socket, where kestrel-agent listens, has come back through it: answered at once, before a
// notice, rather than when the forwarder connects. kestrel-agent listens from the process that
// keeps running, in the foreground or the background, so it is known by that process. Any other
// listener, or one that has ended (ssh-agent binds its socket and then forks, as `eval
// "$(ssh-agent -s)"` starts it), is an agent: identical requests from two of its clients are
// no loop.
bool comesBackThrough(const AgentExchanges& exchanges, SocketListeners& listeners, ByteView request,
                      const std::string& path) {
    if (exchanges.carrying(request, path) == nullptr) return false;
    const std::optional<std::string> program = listeners.listeningProgram(path);
    return program && *program == SocketListeners::relayClientProgram;
}

// Whether an agent's reply is its failure message.
bool isFailureReply(ByteView reply) {
    return reply.size() == 5 && reply[4] == static_cast<std::uint8_t>(SSHAgentMessageType::failure);
}

std::string keyNotAllowedReason(const ActivityEntry& activity) {
    const std::string named = describeKey(activity.keyFingerprint, activity.keyComment);
    return (activity.keyFingerprint.empty() ? named : "the key " + named) +
           " is not one this device may use";
}

}  // namespace

ClassifiedRequest classifyAgentRequest(ByteView payload, bool deviceHeld) {
    ClassifiedRequest request;
    const auto refuse = [&](std::string reason) {
        request.refusal = std::move(reason);
        return request;
    };
    const auto message = SSHAgentProtocol::deframe(payload);
    std::optional<SSHAgentMessageType> type;
    try {
        if (message) type = SSHAgentProtocol::messageType(message->body);
    } catch (const std::system_error&) {
        // An empty body or a type number the protocol does not know: refused below, by number.
    }
    const bool forwardable = type && SSHAgentProtocol::isForwardable(*type);
    const bool sign = type == SSHAgentMessageType::signRequest;
    if (forwardable) request.kind = sign ? ActivityKind::sign : ActivityKind::listKeys;
    // A held device pairs and connects like any other, but nothing of it reaches the agent
    // until the user approves it.
    if (deviceHeld) return refuse("the device is held until approved");
    if (!message || message->body.empty()) return refuse("not an agent message");
    if (!forwardable) return refuse(describeRefusedRequest(message->body.front()));
    if (!sign) {
        request.action = ClassifiedRequest::Action::listKeys;
        request.length = message->consumed;
        return request;
    }
    // The key checked later must be the key the agent signs with: a request this cannot read is
    // not passed on for the agent to read its own way.
    try {
        request.signRequest = SSHAgentProtocol::decodeSignRequest(message->body);
    } catch (const std::system_error&) {
        return refuse("a sign request that cannot be read");
    }
    request.action = ClassifiedRequest::Action::sign;
    request.length = message->consumed;
    return request;
}

AgentRequestHandler::AgentRequestHandler(asio::any_io_executor relayExecutor,
                                         PairedDeviceStore& store, SocketOverride socketOverride,
                                         NoticePresenter& notices, AgentAccess agent)
    : store_(store),
      socketOverride_(std::move(socketOverride)),
      agent_(agent),
      approvalWindow_(RelayApprovalWindow::create(notices)),
      agentExchanges_(AgentExchanges::create()),
      signApprovals_(SignApprovals::create(relayExecutor, notices)),
      pendingSigns_(PendingRequests::create(std::move(relayExecutor))) {}

AgentRequestHandler::~AgentRequestHandler() { stop(); }

void AgentRequestHandler::endRequests(const UUID& deviceID) {
    agentExchanges_->cancel(
        [&](const AgentExchanges::Exchange& exchange) { return exchange.deviceID == deviceID; });
    signApprovals_->cancel(
        [&](const SignApprovals::Request& request) { return request.deviceID == deviceID; });
    pendingSigns_->end(
        [&](const PendingRequests::Request& request) { return request.deviceID == deviceID; },
        PendingRequests::EndCause::deviceRevoked);
}

void AgentRequestHandler::stop() {
    agentExchanges_->cancel([](const AgentExchanges::Exchange&) { return true; });
    signApprovals_->cancel([](const SignApprovals::Request&) { return true; });
    pendingSigns_->end([](const PendingRequests::Request&) { return true; },
                       PendingRequests::EndCause::relayStopped);
}

bool AgentRequestHandler::decide(std::uint64_t requestID, ApprovalDecision decision) {
    return signApprovals_->decide(requestID, decision);
}

std::vector<SignApprovals::Request> AgentRequestHandler::waitingApprovals() const {
    return signApprovals_->waiting();
}

asio::awaitable<Bytes> AgentRequestHandler::handleAgentRequest(Bytes payload,
                                                               RequestOrigin origin) {
    ActivityEntry activity;
    activity.requestID = ++requestCount_;
    activity.at = std::chrono::system_clock::now();
    activity.deviceName = origin.deviceName;
    activity.deviceID = origin.deviceID;
    Bytes reply = co_await answer(std::move(payload), origin, activity);
    if (observer_ != nullptr) observer_->requestHandled(activity);
    co_return reply;
}

asio::awaitable<Bytes> AgentRequestHandler::answer(Bytes payload, const RequestOrigin& origin,
                                                   ActivityEntry& activity) {
    // Asked again for every request, so that approving a held device takes effect at once.
    const bool held = origin.deviceID && store_.isHeld(*origin.deviceID);
    const ClassifiedRequest request = classifyAgentRequest(payload, held);
    activity.kind = request.kind;
    if (request.action == ClassifiedRequest::Action::refuse)
        co_return refuse(origin, activity, request.refusal);
    // Only the first message goes to the agent: bytes after it could smuggle any other agent
    // request (remove all keys, lock, add a provider) past the classification.
    payload.resize(request.length);
    const DeviceSettings settings =
        origin.deviceID ? store_.settings(*origin.deviceID) : DeviceSettings{};
    SigningKey key;
    if (request.action == ClassifiedRequest::Action::sign) {
        key = nameSigningKey(request.signRequest, activity);
        if (!settings.mayUse(key.fingerprint))
            co_return refuse(origin, activity, keyNotAllowedReason(activity));
    }
    AgentRoute route = routeAtArrival();
    // Answered at once, before any notice: a loop would otherwise open connection after
    // connection until the time limit.
    if (loopsBack(payload, route, origin)) {
        reportAgentFailure(
            origin, activity, route.path,
            AgentForwarderFailure::loop(AgentForwarderFailure::Loop::requestCameBack));
        co_return SSHAgentProtocol::encodeFailure();
    }
    if (request.action == ClassifiedRequest::Action::listKeys) {
        Bytes reply =
            co_await listKeys(std::move(payload), std::move(route), settings, origin, activity);
        co_return reply;
    }
    Bytes reply = co_await sign(std::move(payload), std::move(route), std::move(key.key),
                                settings.approval, origin, activity);
    co_return reply;
}

// Named, looked up and checked by what the agent reads, not by the bytes sent: the agent signs
// with the same key for every encoding of it (see SSHPublicKey). The request still goes on as it
// came.
AgentRequestHandler::SigningKey AgentRequestHandler::nameSigningKey(
    const SSHAgentProtocol::SignRequest& request, ActivityEntry& activity) const {
    SigningKey signing{canonicalKey(request.keyBlob), keyFingerprint(request.keyBlob)};
    activity.keyFingerprint = signing.fingerprint.value_or(std::string());
    if (const auto comment = keyComments_.find(toText(signing.key)); comment != keyComments_.end())
        activity.keyComment = comment->second;
    activity.purpose = signPurpose(request.keyBlob, request.data);
    return signing;
}

// Read and resolved when the request arrives: the wait for the user, and the notice's delay,
// must not let a change made meanwhile send a request that was shown for one agent to another.
AgentRequestHandler::AgentRoute AgentRequestHandler::routeAtArrival() const {
    AgentRoute route;
    route.customPath = socketOverride_ ? socketOverride_() : std::nullopt;
    route.path = agent_.sockets.resolveSocketPath(route.customPath);
    return route;
}

bool AgentRequestHandler::loopsBack(ByteView request, const AgentRoute& route,
                                    const RequestOrigin& origin) const {
    return route.path && origin.fromThisHost &&
           comesBackThrough(*agentExchanges_, agent_.listeners, request, *route.path);
}

asio::awaitable<Bytes> AgentRequestHandler::listKeys(Bytes request, AgentRoute route,
                                                     DeviceSettings settings,
                                                     const RequestOrigin& origin,
                                                     ActivityEntry& activity) {
    Bytes reply = co_await forwardToAgent(std::move(request), std::move(route), origin, activity);
    co_return readIdentities(std::move(reply), settings, activity);
}

asio::awaitable<Bytes> AgentRequestHandler::sign(Bytes request, AgentRoute route, Bytes key,
                                                 DeviceSettings::Approval approval,
                                                 const RequestOrigin& origin,
                                                 ActivityEntry& activity) {
    // From here the request waits (for the user, then out the notice's lead time), and whatever
    // changes meanwhile is seen before the agent is asked: an agent that prompts (a key added
    // with `ssh-add -c`, a hardware key) would otherwise prompt for a device already revoked.
    const PendingRequests::Registration pending = pendingSigns_->add(origin.deviceID);
    const std::string detail = activity.detail();
    if (approval == DeviceSettings::Approval::ask && origin.deviceID &&
        !signApprovals_->allowedWithoutAsking(*origin.deviceID, key)) {
        const bool allowed = co_await askUser(std::move(key), detail, origin, activity);
        if (const auto why = whyNotSignNow(pending, origin, activity))
            co_return refuse(origin, activity, *why);
        if (!allowed) co_return SSHAgentProtocol::encodeFailure();
    }
    const RelayApprovalWindow::Hold notice = approvalWindow_->hold(origin.deviceName, detail);
    co_await pending.pause(noticeLeadTime);
    if (const auto why = whyNotSignNow(pending, origin, activity))
        co_return refuse(origin, activity, *why);
    Bytes reply = co_await forwardToAgent(std::move(request), std::move(route), origin, activity);
    if (activity.result == ActivityResult::answered && isFailureReply(reply))
        activity.reason = "the agent refused to sign";
    co_return reply;
}

std::optional<std::string> AgentRequestHandler::whyNotSignNow(
    const PendingRequests::Registration& pending, const RequestOrigin& origin,
    const ActivityEntry& activity) const {
    if (pending.ended() == PendingRequests::EndCause::relayStopped)
        return "not signed: the relay is stopping";
    if (!origin.deviceID) return std::nullopt;
    if (pending.ended() || !store_.device(*origin.deviceID))
        return "not signed: the device was revoked";
    if (store_.isHeld(*origin.deviceID)) return "not signed: the device is held until approved";
    const std::optional<std::string> fingerprint =
        activity.keyFingerprint.empty() ? std::nullopt
                                        : std::optional<std::string>(activity.keyFingerprint);
    if (!store_.settings(*origin.deviceID).mayUse(fingerprint))
        return "not signed: " + keyNotAllowedReason(activity);
    return std::nullopt;
}

asio::awaitable<bool> AgentRequestHandler::askUser(Bytes key, std::string detail,
                                                   const RequestOrigin& origin,
                                                   ActivityEntry& activity) {
    const UUID deviceID = *origin.deviceID;
    if (signApprovals_->waitingFor(deviceID) >= SignApprovals::maxWaitingPerDevice) {
        refuse(origin, activity,
               "already " + std::to_string(SignApprovals::maxWaitingPerDevice) +
                   " of its sign requests wait for you");
        co_return false;
    }
    SignApprovals::Request question{
        activity.requestID, deviceID,          origin.deviceName, activity.keyFingerprint,
        std::move(key),     std::move(detail), activity.at};
    if (observer_ != nullptr) observer_->approvalRequested(question);
    const std::optional<ApprovalDecision> decision =
        co_await signApprovals_->ask(std::move(question), deadlines_.approval);
    if (decision && *decision != ApprovalDecision::deny) co_return true;
    activity.result = ActivityResult::denied;
    activity.reason = decision ? "by the user" : "nobody allowed it in time";
    co_return false;
}

Bytes AgentRequestHandler::readIdentities(Bytes reply, const DeviceSettings& settings,
                                          ActivityEntry& activity) {
    if (activity.result != ActivityResult::answered) return reply;
    const auto message = SSHAgentProtocol::deframe(reply);
    if (!message || message->body.empty() ||
        message->body.front() != static_cast<std::uint8_t>(SSHAgentMessageType::identitiesAnswer))
        return reply;
    std::vector<SSHAgentIdentity> identities;
    try {
        identities = SSHAgentProtocol::decodeIdentitiesAnswer(message->body);
    } catch (const std::system_error&) {
        if (!settings.allowedKeys) return reply;
        // What cannot be read cannot be narrowed down to the keys the device may see.
        activity.result = ActivityResult::agentFailure;
        activity.reason = "the agent's list of keys cannot be read";
        return SSHAgentProtocol::encodeFailure();
    }
    // The comments name keys in the notice and the activity; the agent lists every key before
    // a client signs with it. Bounded, should an agent list keys without end.
    if (keyComments_.size() > 4 * SSHAgentProtocol::maxIdentities) keyComments_.clear();
    for (const SSHAgentIdentity& identity : identities)
        keyComments_[toText(canonicalKey(identity.keyBlob))] = identity.comment;
    if (!settings.allowedKeys) return reply;
    // The device is shown each key as the agent listed it.
    std::erase_if(identities, [&](const SSHAgentIdentity& identity) {
        return !settings.mayUse(keyFingerprint(identity.keyBlob));
    });
    return SSHAgentProtocol::encodeIdentitiesAnswer(identities);
}

asio::awaitable<Bytes> AgentRequestHandler::forwardToAgent(Bytes request, AgentRoute route,
                                                           const RequestOrigin& origin,
                                                           ActivityEntry& activity) {
    if (!route.path) {
        reportAgentFailure(origin, activity, std::nullopt,
                           AgentForwarderFailure::noAgentSocket(
                               agent_.sockets.skippedCandidates(route.customPath)));
        co_return SSHAgentProtocol::encodeFailure();
    }
    const std::string path = *route.path;
    const AgentExchanges::Registration exchange =
        agentExchanges_->add(request, path, origin.deviceID);
    // Filled in place and used after the handler: GCC 12 miscompiles a co_await inside an
    // initializer, and a co_return inside a handler.
    Bytes reply;
    std::optional<AgentForwarderFailure> failure;
    try {
        reply = co_await AgentForwarder::forward(std::move(request), path, deadlines_.agentExchange,
                                                 agent_.listeners, exchange.cancellationSlot());
    } catch (const AgentForwarderFailure& caught) {
        failure = caught;
    }
    // Cancelled: the relay is stopping or the device was revoked, and nobody waits for a reply.
    if (exchange.cancelled()) {
        activity.result = ActivityResult::refused;
        activity.reason =
            "ended while waiting for the agent (the device was revoked, or the "
            "relay stopped)";
        co_return SSHAgentProtocol::encodeFailure();
    }
    if (!failure) co_return reply;
    reportAgentFailure(origin, activity, path, std::move(*failure));
    co_return SSHAgentProtocol::encodeFailure();
}

Bytes AgentRequestHandler::refuse(const RequestOrigin& origin, ActivityEntry& activity,
                                  const std::string& reason) {
    activity.result = ActivityResult::refused;
    activity.reason = reason;
    if (observer_ != nullptr) observer_->requestRefused(origin.deviceName, reason);
    return SSHAgentProtocol::encodeFailure();
}

void AgentRequestHandler::reportAgentFailure(const RequestOrigin& origin, ActivityEntry& activity,
                                             std::optional<std::string> socketPath,
                                             AgentForwarderFailure error) {
    const AgentFailure failure(origin.deviceName, std::move(socketPath), std::move(error),
                               std::chrono::system_clock::now());
    activity.result = ActivityResult::agentFailure;
    activity.reason =
        (failure.socketPath ? *failure.socketPath + ": " : std::string()) + failure.reason;
    if (observer_ != nullptr) observer_->agentFailed(failure);
}

}  // namespace kestrel
