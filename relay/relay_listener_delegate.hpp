#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/paired_device.hpp"
#include "protocol/uuid.hpp"

namespace kestrel {

// Which pairing exchanges an open code accepts.
enum class PairingCodeKind {
    // A phone: six digits, for the plain exchange of the phone app only, whose server hello can
    // be searched for the code offline (the defence is one handshake per code and holding
    // suspicious pairings). CPace is refused: kestrel-agent never runs it with such a code, and
    // whoever asks for it with one is not kestrel-agent pairing safely.
    anyDevice,
    // A computer with kestrel-agent: eight digits, CPace only. A plain pairing handshake is
    // closed before it is sent a server hello, so nothing that leaves the relay can be tested
    // against guesses.
    computer,
};

// How the listener's connections reach the pairing state and report what became of them: the
// relay controller. Called by connection sessions on the relay thread; agent requests are
// reported elsewhere (AgentRequestHandler::Observer).
//
// A pairing code allows one handshake: the first pairing connection that is about to be sent a
// server hello claims the code, and if that connection does not complete pairing the code is
// used up. The server hello is sealed under the code, so a device that received it could try
// every code offline; one handshake per code, with a short deadline for its confirm, leaves such
// a device nothing to use its answer on unless it searches faster than the deadline. What the
// deadline cannot stop, the controller makes visible: every pairing-mode connection is
// reported, and a device that pairs with suspicious ones around it is held.
class RelayListenerDelegate {
public:
    // Identifies a pairing window, and the claim on it in later reports, so that a late report
    // cannot end a window opened since.
    using PairingClaim = std::uint64_t;

    // The open window as a connection sees it.
    struct OpenCode {
        std::string code;
        PairingCodeKind kind;
        PairingClaim window;
    };

    virtual ~RelayListenerDelegate() = default;

    // A connection asked for pairing (its preamble said so), from address.
    virtual void pairingConnection(const std::string& address) = 0;
    // The open pairing window while nobody has claimed it, or none.
    virtual std::optional<OpenCode> activePairingCode() = 0;
    // A connection asked for pairing with the plain exchange while the open code is for a
    // computer, and is closed before any server hello (reported instead of pairingConnection).
    // Nobody who pairs with that code makes one, so it counts against whichever device pairs
    // next, from any address.
    virtual void plainPairingRefused(const std::string& address) = 0;
    // Claims the window whose code keys the handshake, for one handshake from address; none
    // when it is gone, already claimed, or replaced by another.
    virtual std::optional<PairingClaim> claimPairingCode(const std::string& address,
                                                         PairingClaim window) = 0;
    // Whether the claim may still pair a device: false once the user cancelled its window or
    // replaced it with a new code.
    virtual bool pairingClaimValid(PairingClaim claim) = 0;
    // The claimed handshake's client confirm failed verification.
    virtual void pairingAttemptFailed(PairingClaim claim) = 0;
    // The claimed handshake ended without completing (timeout, disconnect, failed grant).
    virtual void pairingAbandoned(PairingClaim claim) = 0;
    // The claimed handshake is about to send the new device its key. The device is stored first
    // (unconfirmed), so that no device is told it is paired with a key the relay could not keep.
    // False when it cannot be stored or the claim is no longer valid: the grant is not sent,
    // and the pairing has been ended.
    virtual bool storeBeforeGrant(PairingClaim claim, const PairedDevice& device) = 0;
    // A new device acknowledged its grant. Confirms it unless the claim is no longer valid.
    // Every device storeBeforeGrant stored ends in this or in pairingAbandoned.
    virtual void pairingCompleted(PairingClaim claim, const PairedDevice& device) = 0;
    // A paired device completed its handshake.
    virtual void deviceConnected(const UUID& deviceID) = 0;
    // A connection ended before it authenticated, or was closed to keep a paired device within
    // its cap on connections (DeviceSessionLimit), and why; for the log.
    virtual void connectionRefused(const std::string& /*address*/, const std::string& /*reason*/) {}
};

}  // namespace kestrel
