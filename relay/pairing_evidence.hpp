#pragma once

// What the relay saw around a pairing that a device could have taken over without the code.
//
// The server hello of a pairing handshake lets whoever receives it test every six-digit code
// offline in about a second, and the wire protocol cannot change that. An attacker learns that a
// code is open only by connecting in pairing mode, so such connections are the evidence: any
// while no code is open, any from another address than the claimant's while a code is open, any
// at all while a claimed code waits for its device, and any from another address shortly after
// a code was used. A device that pairs with evidence against it is held until the user approves
// it.
//
// The evidence is counted per source (an IPv4 address, an IPv6 /64), never kept as a list of
// single connections: whatever an attacker sends only adds to counts, so it cannot push its own
// earlier polling out of memory.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/date.hpp"
#include "protocol/uuid.hpp"

namespace kestrel {

enum class PairingEvidenceKind {
    beforeCode,  // pairing-mode connections while no code was open
    whileOpen,   // while the code was open: from elsewhere than the claimant before its claim,
                 // from anywhere after it
    afterUse,    // from another address than the device's, shortly after it used its code
};

// Pairing-mode connections of one kind from one source, or from several summed up.
struct PairingEvidence {
    PairingEvidenceKind kind = PairingEvidenceKind::beforeCode;
    // The address, or the IPv6 /64 when several of its addresses asked; empty for a record that
    // sums up many sources. IPv4-mapped IPv6 addresses are written as IPv4.
    std::string address;
    std::uint64_t attempts = 0;
    Date firstSeen;
    Date lastSeen;
    // How many sources the record sums up; with sourcesAtLeast, how many there were at least
    // (sources folded away earlier are no longer told apart from new ones).
    std::uint64_t sources = 1;
    // A few of the addresses, where the record sums up several (after use).
    std::vector<std::string> examples;
    bool sourcesAtLeast = false;

    // One line for the user, naming the device that used the code where that matters:
    // "2 pairing attempts from 192.168.1.40 before this code was shown".
    std::string description(const std::string& deviceName) const;

    friend bool operator==(const PairingEvidence&, const PairingEvidence&) = default;
};

// The stored form, an array of {"kind", "address", "attempts", "firstSeen", "lastSeen",
// "sources", "sourcesAtLeast", "examples"} with dates as seconds since 2001-01-01 UTC; "sources"
// is left out when 1, "sourcesAtLeast" when false and "examples" when empty. Decoding throws
// DecodingFailure on anything malformed: the records decide whether a device may use the agent, so
// a damaged list is not guessed at.
nlohmann::json encodePairingEvidence(const std::vector<PairingEvidence>& evidence);
std::vector<PairingEvidence> decodePairingEvidence(const nlohmann::json& json);

// Pairing-mode connections counted per source, in bounded memory. Up to maxSources sources are
// kept one by one; beyond that the one with the fewest attempts (of those, the least recently
// seen) is folded into one record of "other" sources. A flood from many addresses therefore
// costs a bounded amount, loses no attempt, and cannot fold away the address that polled most.
// A folded source that comes back is tracked anew; the fold remembers a bounded number of the
// names it took (as hashes), so that a source folded three times counts once; past that bound
// the count of sources is a lower bound, and said to be one.
class PairingAttemptTally {
public:
    explicit PairingAttemptTally(std::size_t maxSources) : maxSources_(maxSources) {}

    void add(const std::string& address, Date at);
    // Takes back what address itself did (the claimant's own connections before its claim).
    // Attempts folded away with other addresses of its source stay.
    void forgive(const std::string& address);
    // Forgets the sources last seen before cutoff.
    void forgetBefore(Date cutoff);
    void clear();

    // The records these attempts make: the maxNamed sources with the most attempts one by one,
    // then one record summing up the rest.
    std::vector<PairingEvidence> evidence(PairingEvidenceKind kind, std::size_t maxNamed) const;

private:
    // The addresses of one source that are told apart, so that one can be forgiven and a
    // source with a single address is shown as that address.
    static constexpr std::size_t maxAddressesPerSource = 4;

    struct Source;
    using Sources = std::list<Source>;
    // Sources by their attempts; among equals, the least recently counted first.
    using Ranking = std::multimap<std::uint64_t, Sources::iterator>;

    struct Source {
        std::string name;
        std::uint64_t attempts = 0;
        Date firstSeen;
        Date lastSeen;
        std::vector<std::pair<std::string, std::uint64_t>> addresses;
        bool moreAddresses = false;  // addresses beyond those told apart asked too
        Ranking::iterator rank;
    };
    struct Folded {
        std::unordered_set<std::uint64_t> names;  // hashes of the sources folded in, bounded
        bool namesComplete = true;                // every source folded in is in names
        std::uint64_t attempts = 0;
        Date firstSeen;
        Date lastSeen;
    };
    // The names a fold remembers: at most about 200 KiB per tally, and only under a flood.
    static constexpr std::size_t maxFoldedNames = 4096;

    // Remembers the source's name while the fold holds fewer than maxNames.
    static void fold(std::optional<Folded>& folded, const Source& source, std::size_t maxNames);
    PairingEvidence recordOf(PairingEvidenceKind kind, const Source& source) const;
    void erase(Sources::iterator source);

    std::size_t maxSources_;
    Sources byRecency_;  // least recently seen first
    std::map<std::string, Sources::iterator> index_;
    Ranking ranking_;
    std::optional<Folded> folded_;
};

// Collects pairing-mode connections and turns them into evidence against a pairing. Plain state
// with the time passed in; the relay controller owns one. Relay thread only.
class PairingWatch {
public:
    // How far back connections made while no code was open count against a pairing. A source
    // is forgotten once it has been quiet this long; until then all its attempts count.
    static constexpr std::chrono::minutes lookBack{10};
    // How long after a pairing other devices trying the code still count against it.
    static constexpr std::chrono::minutes afterUseWindow{2};
    // Sources remembered one by one in each phase (before a code, while it is open).
    static constexpr std::size_t maxSources = 1024;
    // Sources named one by one in a pairing's evidence; the rest are told as one line, so that
    // what the user reads stays short whatever a flood did.
    static constexpr std::size_t maxNamed = 4;
    // A device suspected after its pairing is reported at once, then at most this often.
    static constexpr std::chrono::minutes reportInterval{1};
    // Addresses named in an after-use report.
    static constexpr std::size_t maxExamples = 3;

    // A report against the device that used a code other devices then tried: one record that
    // sums up every such try so far.
    struct Suspect {
        UUID deviceID;
        PairingEvidence evidence;
    };

    void windowOpened(Date now);
    // The connection from address claimed the open code for its handshake: its own earlier
    // connections are not evidence, and every pairing-mode connection from now on is.
    void windowClaimed(const std::string& address);
    void windowClosed();
    // A connection in pairing mode from address whose plain handshake was refused because the
    // open code is for a computer: counted like any other while the code is open, except that a
    // claim from the same address does not take it back (the user's kestrel-agent never makes
    // one).
    void plainExchangeRefused(const std::string& address, Date now);
    // A connection in pairing mode from address. A report when it tried the code of a device
    // paired moments ago from elsewhere and a report is due (see pendingReport).
    std::optional<Suspect> connection(const std::string& address, Date now);
    // When the after-use report held back by reportInterval is due; none when none waits.
    std::optional<Date> pendingReportAt() const;
    // The held-back report, once due at now (or at once when early is allowed: a new code ends
    // the watch over the last one).
    std::optional<Suspect> takePendingReport(Date now, bool early = false);
    // The evidence against the claimant at address, when its pairing completes at now. The
    // connections it names are consumed, and the after-use watch starts for deviceID.
    std::vector<PairingEvidence> paired(const std::string& address, const UUID& deviceID, Date now);

private:
    struct AfterUse {
        UUID deviceID;
        std::string address;  // the device's own: its retries are not evidence
        Date until;
        PairingEvidence record;
        std::set<std::string> sources;  // bounded by maxSources
        std::optional<Date> lastReport;
        bool pending = false;
    };

    void forgetOld(Date now);

    enum class Phase { closed, open, claimed };
    Phase phase_ = Phase::closed;
    PairingAttemptTally beforeCode_{maxSources};
    PairingAttemptTally whileOpen_{maxSources};
    std::optional<AfterUse> afterUse_;
    PairingAttemptTally refusedWhileOpen_{maxSources};
};

}  // namespace kestrel
