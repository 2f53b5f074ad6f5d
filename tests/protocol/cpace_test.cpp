/*
 * Checks the CPace building blocks against the vectors in cpace-ristretto255.json and against runs
 * with fresh scalars. The encoding helpers come first, then one whole exchange in the order a run
 * takes it: generator string, generator, both shares, K on each side, transcript and intermediate
 * session key. Further tests cover how scalarMultVfy refuses bad points and bad lengths, agreement
 * and disagreement with random scalars, and the wiping of a moved-from Secret.
 */
#include "protocol/cpace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "support/error_of.hpp"
#include "test_support.hpp"

namespace kestrel {
namespace {

using testing::errorOf;
using testing::fromHex;
using testing::toHex;

// Vectors hold their byte fields as hex strings. nlohmann's get<std::string> throws if a field is
// not a string, so a broken vector file fails the test instead of reading as empty bytes.
Bytes hexOf(const nlohmann::json& value) { return fromHex(value.get<std::string>()); }

TEST(CPace, EncodingsMatchTheDraft) {
    const auto vectors = testing::loadTestData("cpace-ristretto255.json");
    for (const auto& vector : vectors["prependLen"]) {
        Bytes input;
        // A row gives its input either as hex or as inputRange n, meaning the bytes 0, 1, …, n-1.
        // For example, inputRange 3 gives 00 01 02.
        if (vector.contains("input")) {
            input = hexOf(vector["input"]);
        } else {
            for (int i = 0; i < vector["inputRange"].get<int>(); ++i)
                input.push_back(static_cast<std::uint8_t>(i));
        }
        // The input size is streamed so that a failing row can be found among rows that share one
        // output field name.
        EXPECT_EQ(toHex(CPace::prependLength(input)), vector["output"]) << input.size();
    }
    // LEB128 past two bytes, which the draft's vectors do not reach.
    const Bytes long16K = CPace::prependLength(Bytes(16384));
    // 16384 is 2^14, the smallest length that needs a third LEB128 byte. Each byte carries seven
    // bits, and a set high bit means another byte follows, so the prefix is 80 80 01 and the 16384
    // input bytes come after it.
    EXPECT_EQ(long16K.size(), 16384u + 3);
    EXPECT_EQ(toHex(ByteView(long16K).first(3)), "808001");

    const auto& lv = vectors["lvCat"];
    const Bytes a = hexOf(lv["parts"][0]), b = hexOf(lv["parts"][1]), c = hexOf(lv["parts"][2]),
                d = hexOf(lv["parts"][3]);
    // The lvCat vector always has exactly four parts, indexed 0 to 3.
    EXPECT_EQ(toHex(CPace::lvCat({a, b, c, d})), lv["output"]);

    // Argument order is the initiator's share and associated data, then the responder's, as the
    // names ya/ada and yb/adb give them.
    for (const auto& vector : vectors["transcriptIR"]) {
        EXPECT_EQ(toHex(CPace::transcriptIR(hexOf(vector["ya"]), hexOf(vector["ada"]),
                                            hexOf(vector["yb"]), hexOf(vector["adb"]))),
                  vector["output"]);
    }
}

// The draft's whole run: generator, both shares, K on both sides, the transcript and the ISK.
TEST(CPace, ExchangeMatchesTheDraftVectors) {
    const auto v = testing::loadTestData("cpace-ristretto255.json")["exchange"];
    const Bytes prs = hexOf(v["PRS"]), ci = hexOf(v["CI"]), sid = hexOf(v["sid"]);

    // The generator string is checked apart from calculateGenerator. A mismatch then shows whether
    // the bytes that go into the generator differ or the step that makes g from them does.
    EXPECT_EQ(
        toHex(CPace::generatorString(asBytes(CPace::dsi), prs, ci, sid, CPace::hashBlockLength)),
        v["generatorString"]);
    const CPace::Secret g = CPace::calculateGenerator(prs, ci, sid);
    EXPECT_EQ(toHex(g.bytes()), v["g"]);

    const CPace::Secret ya(hexOf(v["ya"])), yb(hexOf(v["yb"]));
    const Bytes shareA = CPace::scalarMult(ya, g);
    const Bytes shareB = CPace::scalarMult(yb, g);
    EXPECT_EQ(toHex(shareA), v["Ya"]);
    EXPECT_EQ(toHex(shareB), v["Yb"]);

    // Each side multiplies its own scalar by the other side's share. Both must reach the vector's
    // K, or the two ends would derive different keys.
    const CPace::Secret kA = CPace::scalarMultVfy(ya, shareB);
    const CPace::Secret kB = CPace::scalarMultVfy(yb, shareA);
    EXPECT_EQ(toHex(kA.bytes()), v["K"]);
    EXPECT_EQ(toHex(kB.bytes()), v["K"]);

    const Bytes ada = hexOf(v["ADa"]), adb = hexOf(v["ADb"]);
    EXPECT_EQ(toHex(CPace::transcriptIR(shareA, ada, shareB, adb)), v["transcriptIR"]);
    // The ISK is derived once from each side's K with identical transcript inputs, so equal K must
    // give the same ISK_IR on both sides.
    EXPECT_EQ(toHex(CPace::intermediateSessionKey(sid, kA, shareA, ada, shareB, adb).bytes()),
              v["ISK_IR"]);
    EXPECT_EQ(toHex(CPace::intermediateSessionKey(sid, kB, shareA, ada, shareB, adb).bytes()),
              v["ISK_IR"]);
}

TEST(CPace, ScalarMultMatchesTheDraftAndRefusesItsInvalidPoints) {
    const auto vectors = testing::loadTestData("cpace-ristretto255.json");
    const auto& valid = vectors["scalarMultValid"];
    const CPace::Secret s(hexOf(valid["s"]));
    const Bytes x = hexOf(valid["X"]);
    // scalarMult takes the point wrapped as a Secret, while scalarMultVfy takes raw bytes and
    // checks them. For a valid point both must give the same result.
    EXPECT_EQ(toHex(CPace::scalarMult(s, CPace::Secret(x))), valid["result"]);
    EXPECT_EQ(toHex(CPace::scalarMultVfy(s, x).bytes()), valid["result"]);

    const auto& invalid = vectors["scalarMultVfyInvalid"];
    const CPace::Secret t(hexOf(invalid["s"]));
    // Every named point in the invalid set must be refused with keyAgreementFailed, not passed
    // through as a usable K.
    for (const auto& [name, point] : invalid["points"].items()) {
        EXPECT_EQ(errorOf([&] { CPace::scalarMultVfy(t, hexOf(point)); }),
                  CryptoError::keyAgreementFailed)
            << name;
    }
    // Lengths just around 32 bytes give invalidKey. This separates an input of the wrong size from
    // a 32-byte input that is no valid point (keyAgreementFailed).
    for (const std::size_t length : {0, 31, 33}) {
        EXPECT_EQ(errorOf([&] { CPace::scalarMultVfy(t, Bytes(length, 1)); }),
                  CryptoError::invalidKey)
            << length;
    }
}

// What the draft's fixed scalars cannot show: with fresh scalars both ends still agree, the
// shares change from run to run for the same password, and another password or channel gives
// another key.
TEST(CPace, FreshScalarsAgreeAndOnlyTheSameInputsGiveTheSameKey) {
    const Bytes sid(16, 7), ci = CPace::lvCat({asBytes("A"), asBytes("B")});
    // Runs one exchange with fresh scalars on both ends. A uses prsA and ci, B uses prsB and ciB,
    // and the associated data is empty on both sides. It returns A's share and each end's ISK.
    const auto run = [&](std::string_view prsA, std::string_view prsB, ByteView ciB) {
        const CPace::Secret ya = CPace::sampleScalar(), yb = CPace::sampleScalar();
        const Bytes shareA =
            CPace::scalarMult(ya, CPace::calculateGenerator(asBytes(prsA), ci, sid));
        const Bytes shareB =
            CPace::scalarMult(yb, CPace::calculateGenerator(asBytes(prsB), ciB, sid));
        const SymmetricKey iskA = CPace::intermediateSessionKey(
            sid, CPace::scalarMultVfy(ya, shareB), shareA, {}, shareB, {});
        const SymmetricKey iskB = CPace::intermediateSessionKey(
            sid, CPace::scalarMultVfy(yb, shareA), shareA, {}, shareB, {});
        return std::tuple{shareA, iskA, iskB};
    };
    // The same inputs twice: within a run the ends agree, and across runs shares and ISKs differ
    // because the scalars are freshly sampled.
    const auto [share1, iskA1, iskB1] = run("123456", "123456", ci);
    const auto [share2, iskA2, iskB2] = run("123456", "123456", ci);
    EXPECT_EQ(iskA1, iskB1);
    EXPECT_EQ(iskA2, iskB2);
    EXPECT_EQ(iskA1.size(), CPace::iskLength);
    EXPECT_NE(share1, share2);
    EXPECT_FALSE(iskA1 == iskA2);

    // A password differing in the last digit only must already leave the two ends with different
    // keys.
    const auto [share3, iskA3, iskB3] = run("123456", "123457", ci);
    EXPECT_FALSE(iskA3 == iskB3);
    // Only B's channel identifier differs here (just "A" instead of "A","B"), and that alone
    // breaks agreement.
    const auto [share4, iskA4, iskB4] = run("123456", "123456", CPace::lvCat({asBytes("A")}));
    EXPECT_FALSE(iskA4 == iskB4);
}

TEST(CPace, SecretsAreWipedWhenMovedFrom) {
    CPace::Secret scalar = CPace::sampleScalar();
    const Bytes before(scalar.bytes().begin(), scalar.bytes().end());
    // This guards the wipe check below: a sampled scalar that happened to be all zeros would make
    // that check prove nothing.
    EXPECT_NE(before, Bytes(32, 0));
    const CPace::Secret moved(std::move(scalar));
    EXPECT_EQ(Bytes(moved.bytes().begin(), moved.bytes().end()), before);
    EXPECT_EQ(Bytes(scalar.bytes().begin(), scalar.bytes().end()), Bytes(32, 0));  // NOLINT
    // The Secret constructor refuses any length other than the expected 32 bytes, shown here with
    // 31.
    EXPECT_EQ(errorOf([] { CPace::Secret(Bytes(31)); }), CryptoError::invalidKey);
}

}  // namespace
}  // namespace kestrel
