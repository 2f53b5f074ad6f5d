/*
 * Tests PairingWatch, which counts pairing-mode connections per source and, when a code is paired,
 * turns them into evidence records against the paired device, and the JSON codec that stores those
 * records. Each test drives the watch in the relay's order: connection for every preamble,
 * windowOpened when a code is shown, windowClaimed and paired for the claimant, then windowClosed.
 * Attempts before the window read as "before this code was shown" and others' attempts during it
 * as "while this code was open". After use, a try from a new address is reported at once and later
 * ones are held for summaries taken through takePendingReport.
 */
#include "relay/pairing_evidence.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/json_value.hpp"
#include "relay/network_source.hpp"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Every time in these tests is an offset from this one moment, so the outcomes depend only on the
// offsets and not on when the tests run.
const Date start = std::chrono::system_clock::now();
// The device ID given to every paired call; the after-use reports are checked to name it.
const UUID phone = UUID::random();

// Renders each record with the display name "Pixel 8", which the after-use lines quote inside
// curly quotes.
std::vector<std::string> descriptions(const std::vector<PairingEvidence>& evidence) {
    std::vector<std::string> lines;
    for (const PairingEvidence& record : evidence) lines.push_back(record.description("Pixel 8"));
    return lines;
}

// Sums the attempts over all records, so tests can check that folding sources together loses no
// attempt.
std::uint64_t attemptsIn(const std::vector<PairingEvidence>& evidence) {
    std::uint64_t attempts = 0;
    for (const PairingEvidence& record : evidence) attempts += record.attempts;
    return attempts;
}

// The relay's order of calls for one pairing: the claimant's preamble, its claim, its
// acknowledgement.
std::vector<PairingEvidence> pairFrom(PairingWatch& watch, const std::string& address, Date at) {
    watch.connection(address, at);
    watch.windowClaimed(address);
    return watch.paired(address, phone, at + 1s);
}

// One pairing with no other connections yields an empty list.
TEST(PairingWatchTest, AQuietPairingHasNoEvidence) {
    PairingWatch watch;
    watch.windowOpened(start);
    EXPECT_TRUE(pairFrom(watch, "192.168.1.20", start + 5s).empty());
}

TEST(PairingWatchTest, PollingBeforeTheCodeAndOthersWhileItIsOpenCountPerAddress) {
    PairingWatch watch;
    watch.connection("192.168.1.50", start - 11min);  // quiet since: too long ago to count
    watch.connection("192.168.1.40", start - 12min);  // counts, as the same source went on
    watch.connection("192.168.1.40", start - 3min);
    watch.connection("192.168.1.40", start - 1min);
    watch.windowOpened(start);
    watch.connection("192.168.1.41", start + 1s);
    watch.connection("192.168.1.40", start + 2s);  // the claimant's own: not evidence
    const auto evidence = pairFrom(watch, "192.168.1.40", start + 3s);
    EXPECT_EQ(
        descriptions(evidence),
        (std::vector<std::string>{"3 pairing attempts from 192.168.1.40 before this code was shown",
                                  "1 pairing attempt from 192.168.1.41 while this code was open"}));
    // The before-code record spans the counted polling, from its first try to its last.
    EXPECT_EQ(evidence[0].firstSeen, start - 12min);
    EXPECT_EQ(evidence[0].lastSeen, start - 1min);

    // Closing and reopening starts a new window, and what the first paired call reported is not
    // reported again, so even a source seen earlier brings no evidence.
    watch.windowClosed();
    watch.windowOpened(start + 1min);
    EXPECT_TRUE(pairFrom(watch, "192.168.1.50", start + 70s).empty())
        << "evidence is told once, not again for the next pairing";
}

// The attack that erased the evidence: after winning the code, the attacker floods pairing
// preambles from its own address between its claim and its acknowledgement, to push its earlier
// polling out of a bounded memory. Counted per source, the flood only adds to the counts.
TEST(PairingWatchTest, AFloodWhileTheClaimWaitsIsEvidenceAndErasesNothing) {
    PairingWatch watch;
    // Twenty tries one second apart in the twenty seconds before the code opens.
    for (int i = 0; i < 20; ++i) watch.connection("192.168.1.66", start - 20s + i * 1s);
    watch.windowOpened(start);
    watch.connection("192.168.1.66", start + 10ms);
    watch.windowClaimed("192.168.1.66");
    // These 4,300 tries land in a separate while-open count for the same source, so the
    // before-code count of 20 is kept.
    for (int i = 0; i < 4300; ++i) watch.connection("192.168.1.66", start + 500ms);
    EXPECT_EQ(descriptions(watch.paired("192.168.1.66", phone, start + 1s)),
              (std::vector<std::string>{
                  "20 pairing attempts from 192.168.1.66 before this code was shown",
                  "4,300 pairing attempts from 192.168.1.66 while this code was open"}));
}

TEST(PairingWatchTest, AFloodFromManySourcesIsFoldedAndNamesTheMostInsistent) {
    PairingWatch watch;
    for (int i = 0; i < 5; ++i) watch.connection("192.168.1.66", start - 5min);
    // Three times the sources the watch remembers one by one, each a distinct 10.x.y.z address,
    // all one minute before the window.
    const std::size_t flood = 3 * PairingWatch::maxSources;
    for (std::size_t i = 0; i < flood; ++i) {
        watch.connection("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                             "." + std::to_string(i % 256),
                         start - 1min);
    }
    watch.windowOpened(start);
    const auto evidence = pairFrom(watch, "192.168.1.66", start + 1s);
    ASSERT_EQ(evidence.size(), PairingWatch::maxNamed + 1);
    // The five insistent tries plus one per flooding address must all appear across the named
    // records and the folded one.
    EXPECT_EQ(attemptsIn(evidence), flood + 5) << "no attempt is lost";
    EXPECT_EQ(evidence.front().description("Pixel 8"),
              "5 pairing attempts from 192.168.1.66 before this code was shown")
        << "the most insistent source is named, though it was seen first";
    EXPECT_EQ(evidence.back().description("Pixel 8"),
              "3,069 pairing attempts from 3,069 other addresses before this code was shown");
    EXPECT_EQ(evidence.back().firstSeen, start - 1min) << "the folded records keep their times";
}

// Past the sources it remembers one by one, the tally folds the quietest away, and one that
// comes back is tracked anew: the fold remembers the names it took, so a source folded three
// times counts once. Past the names it remembers, the line says how many there were at least,
// never more than there were. Networks poll in turn, as a flood from many does.
TEST(PairingWatchTest, FoldedSourcesThatComeBackAreCountedOnce) {
    // networks is the number of distinct /64 sources, rounds the number of passes over them, and
    // told the expected folded line.
    struct Case {
        std::size_t networks;
        int rounds;
        std::string told;
    };
    const Case cases[] = {
        {1100, 3, "3,296 pairing attempts from 1,096 other addresses before this code was shown"},
        {1000, 3, "2,988 pairing attempts from 996 other addresses before this code was shown"},
        {6000, 2,
         "11,996 pairing attempts from at least 5,116 other addresses before this code was "
         "shown"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::to_string(each.networks) + " networks, " + std::to_string(each.rounds) +
                     " rounds");
        PairingWatch watch;
        for (int round = 0; round < each.rounds; ++round) {
            for (std::size_t network = 0; network < each.networks; ++network) {
                std::ostringstream address;
                // Each network gets its own 2001:db8:<hex>::/64, so each address is a separate
                // source; rounds are 30 seconds apart.
                address << "2001:db8:" << std::hex << network << "::1";
                watch.connection(address.str(), start - 3min + round * 30s);
            }
        }
        watch.windowOpened(start);
        const auto evidence = pairFrom(watch, "192.168.1.20", start + 1s);
        ASSERT_EQ(evidence.size(), PairingWatch::maxNamed + 1);
        // For example, 1,100 networks over 3 rounds give 3,300 attempts, split between the named
        // records and the folded line.
        EXPECT_EQ(attemptsIn(evidence), each.networks * each.rounds) << "no attempt is lost";
        EXPECT_EQ(evidence.back().description("Pixel 8"), each.told);
    }
}

TEST(PairingWatchTest, AnIPv6NetworkIsOneSourceAndTheClaimantIsToldApartInIt) {
    PairingWatch watch;
    // The ::a and ::b tries share one /64 and are counted together as that network, while
    // 2001:db8:9::1 stays its own source.
    watch.connection("2001:db8:1:2::a", start - 2min);
    watch.connection("2001:db8:1:2::b", start - 1min);
    watch.connection("2001:db8:9::1", start - 1min);
    watch.windowOpened(start);
    watch.connection("2001:db8:1:2::c", start + 1s);
    // The claimant's /64 is the same as ::c's, yet ::c's try during the window is still told as
    // its own address.
    const auto evidence = pairFrom(watch, "2001:db8:1:2::d", start + 2s);
    EXPECT_EQ(descriptions(evidence),
              (std::vector<std::string>{
                  "2 pairing attempts from 2001:db8:1:2::/64 before this code was shown",
                  "1 pairing attempt from 2001:db8:9::1 before this code was shown",
                  "1 pairing attempt from 2001:db8:1:2::c while this code was open"}));
    // An IPv4-mapped IPv6 address is shown in its plain IPv4 form.
    EXPECT_EQ(connectionSourceText("::ffff:192.168.1.4"), "192.168.1.4");
}

TEST(PairingWatchTest, TriesAfterUseAreToldAtOnceThenSummedUpAtMostOnceAMinute) {
    PairingWatch watch;
    watch.windowOpened(start);
    pairFrom(watch, "192.168.1.20", start + 4s);
    watch.windowClosed();
    EXPECT_FALSE(watch.connection("192.168.1.20", start + 10s)) << "the device itself, retrying";

    // The first try from another address after the pairing is reported at once, against the device
    // that paired.
    const auto first = watch.connection("192.168.1.41", start + 20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->deviceID, phone);
    EXPECT_EQ(first->evidence.description("Pixel 8"),
              "another device (192.168.1.41) tried this code after \u201CPixel 8\u201D used it; if "
              "\u201CPixel 8\u201D is not yours, revoke it");

    // Six thousand more addresses within the same minute return nothing; they are held back for
    // one summary.
    for (int i = 0; i < 6000; ++i) {
        EXPECT_FALSE(watch.connection(
            "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), start + 30s))
            << "held back for the summary";
    }
    // The summary falls due one report interval after the first report.
    ASSERT_EQ(watch.pendingReportAt(), start + 20s + PairingWatch::reportInterval);
    EXPECT_FALSE(watch.takePendingReport(start + 50s));
    // The summary counts 6,000 held-back tries plus the first one, giving 6,001, and lists the
    // earliest addresses as examples.
    const auto summary = watch.takePendingReport(start + 80s);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->evidence.description("Pixel 8"),
              "other devices tried this code 6,001 times from 1,024 addresses or more "
              "(192.168.1.41, 127.0.0.0, 127.0.0.1, \u2026) after \u201CPixel 8\u201D used it; if "
              "\u201CPixel 8\u201D is not yours, revoke it");
    EXPECT_FALSE(watch.pendingReportAt());

    // A try just over two minutes after the pairing no longer produces a report.
    EXPECT_FALSE(watch.connection("192.168.1.42", start + 4s + 2min + 1s)) << "past the window";
}

TEST(PairingWatchTest, ANewCodeEndsTheWatchOverTheLastOneAfterItsLastReport) {
    PairingWatch watch;
    watch.windowOpened(start);
    pairFrom(watch, "192.168.1.20", start + 5s);
    watch.windowClosed();
    ASSERT_TRUE(watch.connection("192.168.1.41", start + 10s));
    EXPECT_FALSE(watch.connection("192.168.1.41", start + 11s));
    // Passing true takes the held-back report at once, before its interval; it counts both tries
    // from .41.
    const auto last = watch.takePendingReport(start + 12s, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->evidence.attempts, 2u);
    // Opening a new window ends the watch over the old code, so a later try from .41 reports
    // nothing.
    watch.windowOpened(start + 12s);
    watch.windowClosed();
    EXPECT_FALSE(watch.connection("192.168.1.41", start + 20s));
}

TEST(PairingEvidenceCodecTest, RoundTripsAndRejectsWhatItDidNotWrite) {
    const std::vector<PairingEvidence> evidence = {
        {PairingEvidenceKind::beforeCode, "192.168.1.40", 2, start - 1min, start, 1, {}},
        {PairingEvidenceKind::afterUse, "fe80::1", 3, start, start, 2, {"fe80::1", "10.0.0.2"}},
        {PairingEvidenceKind::whileOpen, "", 9, start, start, 7, {}, true},
    };
    const nlohmann::json stored = encodePairingEvidence(evidence);
    // The first record, in its plain single-address form, is written without these keys.
    EXPECT_FALSE(stored[0].contains("sources")) << "as records were written before";
    EXPECT_FALSE(stored[0].contains("examples"));
    EXPECT_FALSE(stored[0].contains("sourcesAtLeast"));
    const auto decoded = decodePairingEvidence(stored);
    ASSERT_EQ(decoded.size(), 3u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].kind, evidence[i].kind);
        EXPECT_EQ(decoded[i].address, evidence[i].address);
        EXPECT_EQ(decoded[i].attempts, evidence[i].attempts);
        EXPECT_EQ(decoded[i].sources, evidence[i].sources);
        EXPECT_EQ(decoded[i].examples, evidence[i].examples);
        EXPECT_EQ(decoded[i].sourcesAtLeast, evidence[i].sourcesAtLeast);
    }

    const nlohmann::json entry = stored[1];
    // Each pair replaces one member of the valid second record: wrong types, zero, negative or
    // fractional counts, numbers given as strings, an unreadable or out-of-range time and
    // malformed examples must each make decoding throw.
    const std::pair<const char*, nlohmann::json> broken[] = {
        {"kind", "sometimes"}, {"kind", 1},           {"address", nullptr}, {"attempts", 0},
        {"attempts", -3},      {"attempts", 1.5},     {"attempts", "2"},    {"firstSeen", "now"},
        {"lastSeen", 1e300},   {"sources", 0},        {"sources", "many"},  {"examples", "fe80::1"},
        {"examples", {1}},     {"sourcesAtLeast", 1},
    };
    for (const auto& [member, value] : broken) {
        nlohmann::json bad = entry;
        bad[member] = value;
        EXPECT_THROW(decodePairingEvidence(nlohmann::json::array({bad})), DecodingFailure)
            << member << " = " << value;
    }
    // The top level must be an array, and each element must be an object.
    EXPECT_THROW(decodePairingEvidence(nlohmann::json::object()), DecodingFailure);
    EXPECT_THROW(decodePairingEvidence(nlohmann::json::array({1})), DecodingFailure);
}

}  // namespace
}  // namespace kestrel
