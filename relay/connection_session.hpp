#pragma once

// One connection's life, from its preamble to its end: the plain-text preamble, the pre-shared
// key it names (the open pairing code's bootstrap key, or a paired device's key), the server
// side of the handshake, then either the pairing grant or the paired device's requests, handed
// one at a time to the agent-request handler. The relay never answers a failure: it closes the
// connection. Relay thread only.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "protocol/connection_preamble.hpp"
#include "protocol/crypto.hpp"
#include "protocol/uuid.hpp"
#include "relay/admission_control.hpp"
#include "relay/agent_request_handler.hpp"
#include "relay/device_session_limit.hpp"
#include "relay/paired_device_store.hpp"
#include "relay/relay_listener_delegate.hpp"
#include "relay/relay_session.hpp"

namespace kestrel {

// The key for one connection's handshake.
struct ResolvedPSK {
    SymmetricKey psk;
    std::optional<UUID> deviceID;  // none for a pairing connection
    // The pairing window whose code gave the key; none for a paired device.
    std::optional<RelayListenerDelegate::PairingClaim> window;
};

// Until a peer has authenticated: the preamble must arrive this soon after the connection,
// and the handshake this soon after the preamble. Authenticated sessions have no deadline.
struct ConnectionDeadlines {
    std::chrono::steady_clock::duration preamble = std::chrono::seconds(10);
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
    // From the server hello of a pairing handshake to its client confirm. A client derives
    // its key before it connects, so its confirm costs one X25519, two HKDFs and a seal
    // (kestrel-agent's arrives 0.5 to 5 ms after the server hello on loopback) plus a round
    // trip. One second leaves a phone on poor Wi-Fi a 300 ms round trip and a retransmission
    // at TCP's 200 ms minimum. It does not stop the offline search (about half a second of
    // one core for every code, bench/pairing_code_search); it only bounds how long the
    // code stays claimed. Holding suspicious pairings is the defence.
    std::chrono::steady_clock::duration pairingConfirm = std::chrono::seconds(1);
    // From the grant to its acknowledgement, which a client sends as soon as it has the
    // grant; a claim must not outlive the window the user sees by much.
    std::chrono::steady_clock::duration grantAcknowledgement = std::chrono::seconds(10);
};

// What a session works with. Everything referred to belongs to the session's listener or its
// owner, which keep it until the relay thread has finished the session.
struct SessionContext {
    PairedDeviceStore& store;
    RelayListenerDelegate* delegate;     // null: no pairing, and nothing reported
    AdmissionControl& admission;         // counts the session until it authenticates
    DeviceSessionLimit& deviceSessions;  // counts a paired device's session once it has
    AgentRequestHandler& requests;
    const std::string& relayName;  // sent in pairing grants
    ConnectionDeadlines deadlines;
};

// Frames before authentication have known sizes; larger headers close the connection.
inline constexpr std::size_t maxPreambleLength = 16 * 1024;

// The handshake key the preamble asks for; none when there is no open pairing code (or it is
// for a computer and the preamble does not ask for CPace) or no such paired device.
std::optional<ResolvedPSK> resolvePSK(const ConnectionPreamble& preamble, PairedDeviceStore& store,
                                      RelayListenerDelegate* delegate);

// Runs the session to its end and closes its connection; never throws. The session's preamble
// deadline is already armed. Pass context as a named object (see
// AgentRequestHandler::handleAgentRequest).
asio::awaitable<void> runConnectionSession(std::shared_ptr<RelaySession> session,
                                           SessionContext context);

}  // namespace kestrel
