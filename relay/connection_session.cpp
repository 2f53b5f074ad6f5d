#include "relay/connection_session.hpp"

#include <openssl/crypto.h>

#include "protocol/cpace_pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/pairing_grant.hpp"
#include "protocol/relay_envelope.hpp"
#include "protocol/secure_channel.hpp"
#include "relay/display_name.hpp"
#include "relay/relay_connection_io.hpp"

namespace kestrel {
namespace {

// A rejected client confirm, rethrown so the session knows it was already reported.
struct SecureChannelFailure : std::system_error {
    explicit SecureChannelFailure(const std::system_error& error) : std::system_error(error) {}
};

// The source as the user knows it: IPv4 clients reach the dual-stack listener as IPv4-mapped
// IPv6 addresses, shown here as plain IPv4.
std::string sourceText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Clears a buffer that held key material once it is no longer needed.
struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A pairing preamble without the CPace member, while the open code is for a computer.
bool plainExchangeAgainstComputerCode(const ConnectionPreamble& preamble,
                                      RelayListenerDelegate* delegate) {
    if (preamble.mode != ConnectionMode::pairing || CPacePairing::requestsExchange(preamble) ||
        delegate == nullptr)
        return false;
    const auto open = delegate->activePairingCode();
    return open && open->kind == PairingCodeKind::computer;
}

// Why no key was found, for the log.
std::string unresolvedReason(const ConnectionPreamble& preamble, bool plainExchangeRefused,
                             RelayListenerDelegate* delegate) {
    if (plainExchangeRefused) {
        return "asked to pair with the plain exchange, but the open code is for a computer "
               "(CPace only); closed before any server hello";
    }
    if (preamble.mode == ConnectionMode::pairing && delegate != nullptr &&
        delegate->activePairingCode()) {
        return "asked to pair through CPace, but the open code is a phone's (the plain exchange "
               "only); closed before any share";
    }
    if (preamble.mode == ConnectionMode::pairing) return "asked to pair, but no code is open";
    return preamble.deviceID ? "unknown device " + preamble.deviceID->uuidString() : "no device ID";
}

void reportRefusal(const SessionContext& context, const RelaySession& session,
                   const std::string& reason) {
    if (context.delegate != nullptr)
        context.delegate->connectionRefused(sourceText(session.address), reason);
}

// One handshake's worth of the source's allowance, taken before the relay does the work the
// client asked for (the handshake's, or the CPace exchange's, whichever comes first).
void takeHandshake(const SessionContext& context, const RelaySession& session) {
    if (!context.admission.takeHandshake(session.address)) {
        throw std::system_error(std::make_error_code(std::errc::connection_refused),
                                "too many handshakes from this address");
    }
}

// Runs the handshake; the channel is established when it returns. window: the pairing window
// whose code keyed the channel; none for a paired device. allowanceTaken: the CPace exchange
// already took the handshake allowance of this attempt.
asio::awaitable<void> handshake(const std::shared_ptr<RelaySession>& session,
                                const SessionContext& context, RelayConnectionIO& io,
                                SecureChannel& channel,
                                std::optional<RelayListenerDelegate::PairingClaim> window,
                                bool allowanceTaken,
                                std::optional<RelayListenerDelegate::PairingClaim>& claim) {
    const Bytes clientHello = co_await io.receive(SecureChannel::clientHelloLength);
    if (!allowanceTaken) takeHandshake(context, *session);
    const Bytes serverHello = channel.serverReceiveClientHello(clientHello);
    if (window) {
        // Another pairing handshake is in progress, the code was used, or another replaced it:
        // nothing is sent that could be tested against guesses of the code.
        claim = context.delegate != nullptr
                    ? context.delegate->claimPairingCode(sourceText(session->address), *window)
                    : std::nullopt;
        if (!claim)
            throw std::system_error(std::make_error_code(std::errc::connection_refused),
                                    "the pairing code is in use by another handshake");
    }
    co_await io.send(serverHello);
    if (claim) RelaySession::armDeadline(session, context.deadlines.pairingConfirm);
    const Bytes clientConfirm = co_await io.receive(SecureChannel::clientConfirmLength);
    try {
        channel.serverReceiveClientConfirm(clientConfirm);
    } catch (const std::system_error& error) {
        if (claim && context.delegate != nullptr) context.delegate->pairingAttemptFailed(*claim);
        throw SecureChannelFailure(error);
    }
}

// The CPace exchange a pairing client asked for: its key replaces the bootstrap key of the code
// in resolved for the handshake that follows, so that nothing on the wire can be searched for
// the code. Takes the attempt's handshake allowance before the relay's share of the work.
asio::awaitable<void> exchangeCPaceShares(const RelaySession& session,
                                          const SessionContext& context, RelayConnectionIO& io,
                                          const ConnectionPreamble& preamble,
                                          ByteView preambleBytes, ResolvedPSK& resolved) {
    const Bytes clientShare = co_await io.receive(CPacePairing::clientShareLength);
    takeHandshake(context, session);
    // The code may have been cancelled or replaced while the share was on its way.
    const auto open =
        context.delegate != nullptr ? context.delegate->activePairingCode() : std::nullopt;
    if (!open) {
        throw std::system_error(std::make_error_code(std::errc::connection_refused),
                                "asked to pair, but no code is open");
    }
    if (open->kind != PairingCodeKind::computer) {
        throw std::system_error(std::make_error_code(std::errc::connection_refused),
                                "asked to pair through CPace, but the open code is a phone's (the "
                                "plain exchange only); closed before any share");
    }
    CPacePairing::RelayResponse response = CPacePairing::respond(
        open->code, preamble.clientName, context.relayName, preambleBytes, clientShare);
    resolved.psk = std::move(response.psk);
    resolved.window = open->window;
    co_await io.send(response.relayShare);
}

asio::awaitable<void> completePairing(const std::shared_ptr<RelaySession>& session,
                                      const SessionContext& context, RelayConnectionIO& io,
                                      SecureChannel& channel, const std::string& clientName,
                                      RelayListenerDelegate::PairingClaim claim) {
    // Cancelled while the handshake ran: the device gets no key at all.
    if (context.delegate == nullptr || !context.delegate->pairingClaimValid(claim)) {
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "pairing cancelled");
    }
    const PairedDevice device(UUID::random(), cleanDisplayName(clientName),
                              Pairing::generateLongTermPSK(), std::chrono::system_clock::now());
    // A device that cannot be kept is never told it is paired: the connection ends instead, as
    // with any failed pairing.
    if (!context.delegate->storeBeforeGrant(claim, device)) {
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "the new device could not be stored");
    }
    Bytes grant = PairingGrant(device.deviceID, device.pskData, context.relayName).serialized();
    const WipeOnExit wipeGrant{grant};
    Bytes envelope = RelayEnvelope(RelayMessageType::pairingGrant, grant, 1).serialized();
    const WipeOnExit wipeEnvelope{envelope};
    co_await io.send(channel.seal(envelope));
    RelaySession::armDeadline(session, context.deadlines.grantAcknowledgement);
    // Any message that authenticates is the acknowledgement; its content does not matter.
    channel.open(co_await io.receive());
    session->disarmDeadline();
    if (context.delegate != nullptr) context.delegate->pairingCompleted(claim, device);
}

// A paired device's requests, one at a time: the next frame is read once the last reply is
// sent. Ends when the device sends anything but a request. Callers pass origin as a named
// object, never a braced temporary: GCC 12 frees the strings of a braced temporary argument
// of a coroutine twice.
asio::awaitable<void> serve(RelaySession& session, const SessionContext& context,
                            RelayConnectionIO& io, SecureChannel& channel,
                            AgentRequestHandler::RequestOrigin origin) {
    for (;;) {
        const RelayEnvelope request =
            RelayEnvelope::deserialize(channel.open(co_await io.receive()));
        if (request.type != RelayMessageType::agentRequest) co_return;
        context.deviceSessions.requestStarted(session);
        Bytes reply = co_await context.requests.handleAgentRequest(request.payload, origin);
        const RelayEnvelope response(RelayMessageType::agentResponse, std::move(reply), 1);
        co_await io.send(channel.seal(response.serialized()));
        context.deviceSessions.requestEnded(session);
    }
}

// Counts the device's new session against its cap. Returns false when the session itself is
// the one that must go.
bool withinDeviceLimit(const std::shared_ptr<RelaySession>& session,
                       const SessionContext& context) {
    const std::shared_ptr<RelaySession> closed = context.deviceSessions.admit(session);
    if (!closed) return true;
    const std::string limit = std::to_string(context.deviceSessions.limit());
    reportRefusal(context, *closed,
                  closed == session
                      ? "device " + session->deviceID->uuidString() + " has " + limit +
                            " connections open, each with a request in flight; closed its newest"
                      : "device " + session->deviceID->uuidString() + " opened more than " + limit +
                            " connections; closed its least recently used idle one");
    if (closed != session) closed->close();
    return closed != session;
}

asio::awaitable<void> servePairedDevice(const std::shared_ptr<RelaySession>& session,
                                        const SessionContext& context, RelayConnectionIO& io,
                                        SecureChannel& channel, UUID deviceID) {
    if (context.delegate != nullptr) context.delegate->deviceConnected(deviceID);
    // Revoked while its handshake ran: closed, not served under a stand-in name.
    const std::optional<PairedDevice> device = context.store.device(deviceID);
    if (!device) co_return;
    if (!withinDeviceLimit(session, context)) co_return;
    AgentRequestHandler::RequestOrigin origin{device->displayName, device->deviceID,
                                              session->fromThisHost()};
    co_await serve(*session, context, io, channel, std::move(origin));
}

}  // namespace

std::optional<ResolvedPSK> resolvePSK(const ConnectionPreamble& preamble, PairedDeviceStore& store,
                                      RelayListenerDelegate* delegate) {
    if (preamble.mode == ConnectionMode::pairing) {
        if (delegate == nullptr) return std::nullopt;
        const auto open = delegate->activePairingCode();
        if (!open) return std::nullopt;
        // Each form of code takes one exchange: a phone's code never keys CPace, so that nobody
        // who relays kestrel-agent's share can pair it through the searchable exchange as well.
        if ((open->kind == PairingCodeKind::computer) != CPacePairing::requestsExchange(preamble))
            return std::nullopt;
        return ResolvedPSK{Pairing::bootstrapPSK(open->code), std::nullopt, open->window};
    }
    if (!preamble.deviceID) return std::nullopt;
    const std::optional<PairedDevice> device = store.device(*preamble.deviceID);
    if (!device) return std::nullopt;
    return ResolvedPSK{device->psk(), preamble.deviceID, std::nullopt};
}

asio::awaitable<void> runConnectionSession(std::shared_ptr<RelaySession> session,
                                           SessionContext context) {
    std::optional<RelayListenerDelegate::PairingClaim> claim;
    bool pairingEnded = false;
    bool authenticated = false;
    std::string refusal;
    try {
        RelayConnectionIO io(session->socket);
        const Bytes preambleBytes = co_await io.receive(maxPreambleLength);
        const ConnectionPreamble preamble = ConnectionPreamble::deserialize(preambleBytes);
        const bool plainRefused = plainExchangeAgainstComputerCode(preamble, context.delegate);
        if (plainRefused) {
            context.delegate->plainPairingRefused(sourceText(session->address));
        } else if (preamble.mode == ConnectionMode::pairing && context.delegate != nullptr) {
            context.delegate->pairingConnection(sourceText(session->address));
        }
        std::optional<ResolvedPSK> resolved = resolvePSK(preamble, context.store, context.delegate);
        if (!resolved) {
            session->closeAfterDraining();
            reportRefusal(context, *session,
                          unresolvedReason(preamble, plainRefused, context.delegate));
            co_return;
        }
        session->deviceID = resolved->deviceID;
        RelaySession::armDeadline(session, context.deadlines.handshake);
        const bool cpace =
            preamble.mode == ConnectionMode::pairing && CPacePairing::requestsExchange(preamble);
        if (cpace)
            co_await exchangeCPaceShares(*session, context, io, preamble, preambleBytes, *resolved);
        SecureChannel channel(SecureChannel::Role::server, std::move(resolved->psk));
        co_await handshake(session, context, io, channel, resolved->window, cpace, claim);

        session->disarmDeadline();
        authenticated = true;
        session->countedUnauthenticated = false;
        context.admission.leave(session->id);
        if (preamble.mode == ConnectionMode::paired)
            context.admission.returnHandshake(session->address);
        if (preamble.mode == ConnectionMode::pairing) {
            co_await completePairing(session, context, io, channel, preamble.clientName, *claim);
            pairingEnded = true;
        } else {
            co_await servePairedDevice(session, context, io, channel, *resolved->deviceID);
        }
    } catch (const SecureChannelFailure&) {
        // A rejected confirm: already reported as a failed attempt.
        pairingEnded = true;
        refusal = claim ? "wrong pairing code" : "failed the handshake (not the device's key)";
    } catch (const std::system_error& error) {
        // Any failure ends the session without an answer.
        refusal = error.code() == std::errc::connection_refused
                      ? error.what()
                      : "closed before authenticating (" + error.code().message() + ")";
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    if (claim && !pairingEnded && context.delegate != nullptr)
        context.delegate->pairingAbandoned(*claim);
    if (!authenticated) reportRefusal(context, *session, refusal);
    session->close();
}

}  // namespace kestrel
