/*
 * Turns suspicious pairing connections into evidence records that can be stored as JSON and shown
 * to the user. PairingAttemptTally counts attempts per source, grouping addresses by the text
 * connectionSourceText gives for them; it keeps a bounded number of sources and folds the ones it
 * evicts into a single summary, and its evidence() turns the tally into records. PairingWatch
 * follows a pairing code through closed, open and claimed phases and feeds three tallies:
 * connections before a code is shown, connections while it is open, and plain exchanges refused
 * while it is open. paired() drains those tallies into evidence for the new device and starts an
 * after-use watch, whose reports are spaced by reportInterval.
 */
#include "relay/pairing_evidence.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/json_value.hpp"
#include "relay/display_name.hpp"
#include "relay/network_source.hpp"

namespace kestrel {
namespace {

// The stored names of the kinds; nameOf and kindNamed both read this one table, so encoding and
// decoding agree.
constexpr std::pair<PairingEvidenceKind, std::string_view> kindNames[] = {
    {PairingEvidenceKind::beforeCode, "beforeCode"},
    {PairingEvidenceKind::whileOpen, "whileOpen"},
    {PairingEvidenceKind::afterUse, "afterUse"},
};

std::string_view nameOf(PairingEvidenceKind kind) {
    for (const auto& [known, name] : kindNames) {
        if (known == kind) return name;
    }
    // A kind missing from the table is written as beforeCode.
    return "beforeCode";
}

PairingEvidenceKind kindNamed(const std::string& name) {
    for (const auto& [kind, known] : kindNames) {
        if (known == name) return kind;
    }
    // An unknown name fails the whole decode rather than being mapped to some other kind.
    throw DecodingFailure(DecodingError::dataCorrupted, "kind", "unknown evidence kind");
}

std::uint64_t positiveCount(const nlohmann::json& object, const char* key) {
    const std::int64_t count = json::requiredInt64(object, key);
    // Zero and negative counts are rejected, so the cast below never wraps; for example, -1 throws
    // here instead of becoming a huge unsigned value.
    if (count < 1) throw DecodingFailure(DecodingError::dataCorrupted, key, "not a positive count");
    return static_cast<std::uint64_t>(count);
}

// kind, address, attempts, firstSeen and lastSeen are required. sources, sourcesAtLeast and
// examples are optional, because encodePairingEvidence writes them only when they differ from 1,
// false and empty.
PairingEvidence decodeOne(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw DecodingFailure(DecodingError::typeMismatch, std::nullopt,
                              "evidence entry is not an object");
    }
    PairingEvidence evidence;
    evidence.kind = kindNamed(json::requiredString(object, "kind"));
    evidence.address = json::requiredString(object, "address");
    evidence.attempts = positiveCount(object, "attempts");
    evidence.firstSeen = json::requiredDate(object, "firstSeen");
    evidence.lastSeen = json::requiredDate(object, "lastSeen");
    if (object.contains("sources")) evidence.sources = positiveCount(object, "sources");
    if (const auto atLeast = object.find("sourcesAtLeast"); atLeast != object.end()) {
        if (!atLeast->is_boolean()) {
            throw DecodingFailure(DecodingError::typeMismatch, "sourcesAtLeast", "not a boolean");
        }
        evidence.sourcesAtLeast = atLeast->get<bool>();
    }
    if (const auto examples = object.find("examples"); examples != object.end()) {
        if (!examples->is_array()) {
            throw DecodingFailure(DecodingError::typeMismatch, "examples", "not an array");
        }
        // A single non-string example rejects the whole entry instead of being skipped.
        for (const nlohmann::json& example : *examples) {
            if (!example.is_string()) {
                throw DecodingFailure(DecodingError::typeMismatch, "examples", "not a string");
            }
            evidence.examples.push_back(example.get<std::string>());
        }
    }
    return evidence;
}

// The texts below are appended piece by piece: GCC 12 warns falsely (-Wrestrict) about chains
// of operator+ on strings in an optimised build.
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    // For a count of 1 this gives "1 pairing attempt"; any other count gives the grouped number
    // followed by the plural.
    std::string text = groupedNumber(count);
    text.append(" ").append(count == 1 ? one : many);
    return text;
}

std::string whence(const PairingEvidence& evidence) {
    std::string text = " from ";
    // An empty address marks the folded "others" record built by PairingAttemptTally::evidence.
    // Such a record reads " from at least 3 other addresses" when sourcesAtLeast is set and
    // sources is 3.
    if (evidence.address.empty()) {
        if (evidence.sourcesAtLeast) text.append("at least ");
        text.append(counted(evidence.sources, "other address", "other addresses"));
    } else {
        text.append(evidence.address);
    }
    return text;
}

std::string afterUseDescription(const PairingEvidence& evidence, const std::string& deviceName) {
    std::string device = "\u201C";
    device.append(deviceName).append("\u201D");
    std::string text;
    // With a single source, the first address is named outright, and the count is left out for a
    // single try.
    if (evidence.sources == 1) {
        text.append("another device (").append(evidence.address).append(") tried this code");
        if (evidence.attempts != 1)
            text.append(" ").append(groupedNumber(evidence.attempts)).append(" times");
    } else {
        text.append("other devices tried this code ")
            .append(groupedNumber(evidence.attempts))
            .append(" times from ")
            .append(counted(evidence.sources, "address", "addresses"));
        // Sources stop being counted at PairingWatch::maxSources, so reaching that number means
        // there may have been more.
        if (evidence.sources >= PairingWatch::maxSources) text.append(" or more");
        text.append(" (");
        for (std::size_t i = 0; i < evidence.examples.size(); ++i)
            text.append(i == 0 ? "" : ", ").append(evidence.examples[i]);
        // Examples are capped separately from sources, so an ellipsis marks sources that are not
        // listed.
        if (evidence.sources > evidence.examples.size()) text.append(", \u2026");
        text.append(")");
    }
    text.append(" after ")
        .append(device)
        .append(" used it; if ")
        .append(device)
        .append(" is not yours, revoke it");
    return text;
}

}  // namespace

std::string PairingEvidence::description(const std::string& deviceName) const {
    // Both watch-phase kinds share one sentence; only the closing phrase tells before-code and
    // while-open apart.
    switch (kind) {
        case PairingEvidenceKind::beforeCode:
        case PairingEvidenceKind::whileOpen: {
            std::string text = counted(attempts, "pairing attempt", "pairing attempts");
            text.append(whence(*this))
                .append(kind == PairingEvidenceKind::beforeCode ? " before this code was shown"
                                                                : " while this code was open");
            return text;
        }
        case PairingEvidenceKind::afterUse: return afterUseDescription(*this, deviceName);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

nlohmann::json encodePairingEvidence(const std::vector<PairingEvidence>& evidence) {
    nlohmann::json array = nlohmann::json::array();
    for (const PairingEvidence& record : evidence) {
        nlohmann::json object = {{"kind", nameOf(record.kind)},
                                 {"address", record.address},
                                 {"attempts", record.attempts},
                                 {"firstSeen", secondsSinceReferenceDate(record.firstSeen)},
                                 {"lastSeen", secondsSinceReferenceDate(record.lastSeen)}};
        // The defaults are left out to keep the stored array small; decodeOne accepts their
        // absence.
        if (record.sources != 1) object["sources"] = record.sources;
        if (record.sourcesAtLeast) object["sourcesAtLeast"] = true;
        if (!record.examples.empty()) object["examples"] = record.examples;
        array.push_back(std::move(object));
    }
    return array;
}

std::vector<PairingEvidence> decodePairingEvidence(const nlohmann::json& json) {
    if (!json.is_array()) {
        throw DecodingFailure(DecodingError::typeMismatch, std::nullopt,
                              "pairing evidence is not an array");
    }
    std::vector<PairingEvidence> evidence;
    for (const nlohmann::json& object : json) evidence.push_back(decodeOne(object));
    return evidence;
}

// Attempts are grouped under the source text of the address, and the raw address is tracked inside
// the source. A new source at capacity first evicts the source ranking_ puts first (it is keyed by
// attempt count) into folded_.
void PairingAttemptTally::add(const std::string& address, Date at) {
    const std::string name = connectionSourceText(address);
    auto found = index_.find(name);
    if (found == index_.end()) {
        if (byRecency_.size() >= maxSources_) {
            const Sources::iterator least = ranking_.begin()->second;
            fold(folded_, *least, maxFoldedNames);
            erase(least);
        }
        // The new source starts with 0 attempts and a placeholder rank; both are set just below,
        // like those of a source seen again.
        byRecency_.push_back(Source{name, 0, at, at, {}, false, ranking_.end()});
        found = index_.emplace(name, std::prev(byRecency_.end())).first;
    } else {
        // splice moves the source to the back of byRecency_ without invalidating the iterator
        // index_ holds, which keeps the list ordered by last attempt for forgetBefore.
        byRecency_.splice(byRecency_.end(), byRecency_, found->second);
        ranking_.erase(found->second->rank);
    }
    Source& source = *found->second;
    ++source.attempts;
    // The rank is re-inserted under the new count, because a key in ranking_ cannot change in
    // place.
    source.rank = ranking_.emplace(source.attempts, found->second);
    source.firstSeen = std::min(source.firstSeen, at);
    source.lastSeen = std::max(source.lastSeen, at);
    const auto known = std::find_if(source.addresses.begin(), source.addresses.end(),
                                    [&](const auto& entry) { return entry.first == address; });
    if (known != source.addresses.end()) {
        ++known->second;
    } else if (source.addresses.size() < maxAddressesPerSource) {
        source.addresses.emplace_back(address, 1);
    } else {
        // Past maxAddressesPerSource, a new address still adds to attempts but is remembered only
        // as moreAddresses, so forgive cannot take its tries back.
        source.moreAddresses = true;
    }
}

void PairingAttemptTally::fold(std::optional<Folded>& folded, const Source& source,
                               std::size_t maxNames) {
    // The fold records names as string hashes: up to maxNames distinct ones. After that an unseen
    // name only clears namesComplete, and the count becomes a lower bound.
    if (!folded) folded = Folded{{}, true, 0, source.firstSeen, source.lastSeen};
    if (folded->names.size() < maxNames) {
        folded->names.insert(std::hash<std::string>{}(source.name));
    } else if (!folded->names.contains(std::hash<std::string>{}(source.name))) {
        folded->namesComplete = false;
    }
    folded->attempts += source.attempts;
    folded->firstSeen = std::min(folded->firstSeen, source.firstSeen);
    folded->lastSeen = std::max(folded->lastSeen, source.lastSeen);
}

// Takes back exactly the tries recorded for this raw address. Other addresses under the same
// source keep their count, and firstSeen/lastSeen stay as they are.
void PairingAttemptTally::forgive(const std::string& address) {
    const auto found = index_.find(connectionSourceText(address));
    if (found == index_.end()) return;
    Source& source = *found->second;
    const auto known = std::find_if(source.addresses.begin(), source.addresses.end(),
                                    [&](const auto& entry) { return entry.first == address; });
    if (known == source.addresses.end()) return;
    source.attempts -= known->second;
    source.addresses.erase(known);
    // A source left with no tries is dropped entirely, so it no longer takes a slot or shows up in
    // evidence.
    if (source.attempts == 0) {
        erase(found->second);
        return;
    }
    ranking_.erase(source.rank);
    source.rank = ranking_.emplace(source.attempts, found->second);
}

void PairingAttemptTally::forgetBefore(Date cutoff) {
    while (!byRecency_.empty() && byRecency_.front().lastSeen < cutoff) erase(byRecency_.begin());
    if (folded_ && folded_->lastSeen < cutoff) folded_.reset();
}

void PairingAttemptTally::clear() {
    byRecency_.clear();
    index_.clear();
    ranking_.clear();
    folded_.reset();
}

// The rank and the name are removed while the list node is still valid; the node itself is erased
// last.
void PairingAttemptTally::erase(Sources::iterator source) {
    ranking_.erase(source->rank);
    index_.erase(source->name);
    byRecency_.erase(source);
}

PairingEvidence PairingAttemptTally::recordOf(PairingEvidenceKind kind,
                                              const Source& source) const {
    // The record names the raw address only when it is the single one ever seen; otherwise it
    // names the source text.
    const bool oneAddress = source.addresses.size() == 1 && !source.moreAddresses;
    return PairingEvidence{kind,
                           oneAddress ? source.addresses.front().first : source.name,
                           source.attempts,
                           source.firstSeen,
                           source.lastSeen,
                           1,
                           {}};
}

std::vector<PairingEvidence> PairingAttemptTally::evidence(PairingEvidenceKind kind,
                                                           std::size_t maxNamed) const {
    std::vector<const Source*> sources;
    for (const Source& source : byRecency_) sources.push_back(&source);
    // Most attempts come first, and ties go to the earliest first try. For example, with maxNamed
    // 2 and sources A(5), B(3), C(1), D(1), A and B are named, and C and D fold into one record of
    // 2 attempts from 2 sources.
    std::stable_sort(sources.begin(), sources.end(), [](const Source* a, const Source* b) {
        if (a->attempts != b->attempts) return a->attempts > b->attempts;
        return a->firstSeen < b->firstSeen;
    });
    std::vector<PairingEvidence> records;
    // The fold works on a copy, so asking for evidence never changes folded_.
    std::optional<Folded> rest = folded_;
    std::vector<std::uint64_t> namedHashes;
    for (const Source* source : sources) {
        if (records.size() < maxNamed) {
            records.push_back(recordOf(kind, *source));
            namedHashes.push_back(std::hash<std::string>{}(source->name));
            continue;
        }
        // A copy for this answer only: what is still tracked is told apart in full.
        fold(rest, *source, std::numeric_limits<std::size_t>::max());
    }
    if (rest) {
        // A named source folded away earlier and back since is named, not one of the others.
        for (const std::uint64_t named : namedHashes) rest->names.erase(named);
        PairingEvidence others{kind,
                               "",
                               rest->attempts,
                               rest->firstSeen,
                               rest->lastSeen,
                               std::max<std::uint64_t>(1, rest->names.size()),
                               {}};
        // Past the names the fold remembers, a source that came back cannot be told from a
        // new one: the count is what is certain.
        others.sourcesAtLeast = !rest->namesComplete;
        records.push_back(std::move(others));
    }
    return records;
}

// Tries made while the previous code was open are dropped with it. beforeCode_ is kept, and it
// counts against this code at pairing.
void PairingWatch::windowOpened(Date now) {
    forgetOld(now);
    phase_ = Phase::open;
    whileOpen_.clear();
    refusedWhileOpen_.clear();
    // A new code ends the watch over the last one: tries from now on count against the new one.
    // The caller takes any report still held back first.
    afterUse_.reset();
}

void PairingWatch::windowClaimed(const std::string& address) {
    // Only an open code can be claimed. The claimer's own tries while the code was open are
    // forgiven, so they are not held against the device it becomes.
    if (phase_ != Phase::open) return;
    whileOpen_.forgive(address);
    phase_ = Phase::claimed;
}

// Closing without pairing discards the open-phase tallies but leaves beforeCode_ and any after-use
// watch untouched.
void PairingWatch::windowClosed() {
    phase_ = Phase::closed;
    whileOpen_.clear();
    refusedWhileOpen_.clear();
}

void PairingWatch::plainExchangeRefused(const std::string& address, Date now) {
    // Only a computer's open code refuses the plain exchange; anything else is an ordinary
    // pairing-mode connection.
    if (phase_ == Phase::closed) {
        connection(address, now);
        return;
    }
    // In the open or claimed phase this is tallied apart from ordinary connections, and paired
    // reports it as whileOpen evidence.
    refusedWhileOpen_.add(address, now);
}

std::optional<PairingWatch::Suspect> PairingWatch::connection(const std::string& address,
                                                              Date now) {
    forgetOld(now);
    // While a code is open or claimed, connections count only against that window.
    if (phase_ != Phase::closed) {
        whileOpen_.add(address, now);
        return std::nullopt;
    }
    // A connection while no code is shown counts toward the next code.
    beforeCode_.add(address, now);
    // No after-use report comes when there is no watch, when the watch has expired, or when the
    // connection is the paired device's own address.
    if (!afterUse_ || now >= afterUse_->until || address == afterUse_->address) {
        return std::nullopt;
    }
    AfterUse& watch = *afterUse_;
    PairingEvidence& record = watch.record;
    // A zero attempt count means this is the first stranger since pairing, so the record starts
    // now with this address.
    if (record.attempts == 0) {
        record = PairingEvidence{PairingEvidenceKind::afterUse, address, 0, now, now, 0, {}};
    }
    ++record.attempts;
    record.lastSeen = now;
    // sources counts distinct source texts up to maxSources, and examples keeps distinct raw
    // addresses up to maxExamples. Both caps stop growth, not counting: attempts keeps rising.
    if (watch.sources.size() < maxSources &&
        watch.sources.insert(connectionSourceText(address)).second)
        ++record.sources;
    if (record.examples.size() < maxExamples &&
        std::find(record.examples.begin(), record.examples.end(), address) ==
            record.examples.end()) {
        record.examples.push_back(address);
    }
    watch.pending = true;
    // The record is cumulative. A report comes back only if the interval since the last one has
    // passed; otherwise it stays pending for a later takePendingReport.
    return takePendingReport(now);
}

std::optional<Date> PairingWatch::pendingReportAt() const {
    if (!afterUse_ || !afterUse_->pending) return std::nullopt;
    // Before any report, Date{} is the due time. After a report at time t, the next is due at t +
    // reportInterval.
    if (!afterUse_->lastReport) return Date{};
    return *afterUse_->lastReport + reportInterval;
}

std::optional<PairingWatch::Suspect> PairingWatch::takePendingReport(Date now, bool early) {
    const std::optional<Date> due = pendingReportAt();
    // early skips the interval but still needs something pending; clearing pending and stamping
    // lastReport restarts the spacing.
    if (!due || (!early && now < *due)) return std::nullopt;
    afterUse_->pending = false;
    afterUse_->lastReport = now;
    return Suspect{afterUse_->deviceID, afterUse_->record};
}

std::vector<PairingEvidence> PairingWatch::paired(const std::string& address, const UUID& deviceID,
                                                  Date now) {
    // Evidence comes in a fixed order: before the code, then while it was open, then refused plain
    // exchanges, with the last two both tagged whileOpen.
    forgetOld(now);
    std::vector<PairingEvidence> evidence =
        beforeCode_.evidence(PairingEvidenceKind::beforeCode, maxNamed);
    const std::vector<PairingEvidence> others =
        whileOpen_.evidence(PairingEvidenceKind::whileOpen, maxNamed);
    evidence.insert(evidence.end(), others.begin(), others.end());
    const std::vector<PairingEvidence> refused =
        refusedWhileOpen_.evidence(PairingEvidenceKind::whileOpen, maxNamed);
    evidence.insert(evidence.end(), refused.begin(), refused.end());
    // Told once: the same connections do not also hold the next device paired.
    beforeCode_.clear();
    whileOpen_.clear();
    refusedWhileOpen_.clear();
    // The after-use watch covers afterUseWindow from now. It excludes the paired address and
    // replaces any earlier watch.
    afterUse_ = AfterUse{deviceID, address, now + afterUseWindow, {}, {}, std::nullopt, false};
    return evidence;
}

void PairingWatch::forgetOld(Date now) {
    // Connections before the code count only within lookBack of now.
    beforeCode_.forgetBefore(now - lookBack);
    // A report still held back outlives the window it was made in.
    if (afterUse_ && now >= afterUse_->until && !afterUse_->pending) afterUse_.reset();
}

}  // namespace kestrel
