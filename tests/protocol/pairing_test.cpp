/*
 * Tests six-digit pairing codes made from an injected number source, the range of the secure
 * source, and eight-digit computer codes. It also checks bootstrap keys derived from a code
 * against known answers, fresh long-term keys, and how a PairingWindow counts failures and closes.
 */
#include "protocol/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/pairing_window.hpp"
#include "test_support.hpp"

namespace kestrel {
namespace {

using testing::toHex;

TEST(Pairing, CodeIsTheSourceValueModuloAMillionInSixDigits) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "000000"},       {42, "000042"},          {999999, "999999"},
        {1000000, "000000"}, {4294967295u, "967295"},
    };
    // generateCode must call the source exactly once and print the value modulo 1,000,000 with
    // leading zeros. For example, 4294967295 gives 967295 and 1000000 gives 000000.
    for (const auto& [value, code] : cases) {
        int calls = 0;
        EXPECT_EQ(Pairing::generateCode([&] {
                      ++calls;
                      return value;
                  }),
                  code);
        EXPECT_EQ(calls, 1);
    }
}

TEST(Pairing, SecureSourceStaysWithinTheCodeSpace) {
    std::uint32_t highest = 0;
    for (int i = 0; i < 2000; ++i) highest = std::max(highest, Pairing::secureCodeSource());
    // Over 2000 draws the highest value stays below codeSpace and is above 0, so a source stuck at
    // zero also fails.
    EXPECT_LT(highest, Pairing::codeSpace);
    EXPECT_GT(highest, 0u);
}

// A computer's code has a length no phone's code has, which is how kestrel-agent tells them
// apart before it sends anything; its digits reach beyond the first six.
TEST(Pairing, ComputerCodesAreEightDigitsOverTheWholeSpace) {
    std::string highest;
    for (int i = 0; i < 2000; ++i) {
        const std::string code = Pairing::generateComputerCode();
        ASSERT_EQ(code.size(), Pairing::computerCodeLength);
        ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) << code;
        highest = std::max(highest, code);
    }
    // Comparing as strings is valid because every code has the same length. A maximum above
    // "10000000" shows the leading digit is not always 0.
    EXPECT_GT(highest, "10000000");
    EXPECT_NE(Pairing::computerCodeLength, Pairing::phoneCodeLength);
}

// Keys computed by an independent implementation: separators are dropped, digits of other
// scripts and other numeric characters are kept with their own bytes.
TEST(Pairing, BootstrapKeyMatchesKnownAnswers) {
    const auto vectors = testing::loadTestData("secure-channel.json");
    for (const auto& [code, key] : vectors["bootstrapPSK"].items()) {
        EXPECT_EQ(toHex(Pairing::bootstrapPSK(code).bytes()), key.get<std::string>()) << code;
    }
    // Every character that is not a digit is dropped, letters as well as punctuation. "12a3b4c56!"
    // therefore keeps 1, 2, 3, 4, 5, 6 and derives the same key as "123456".
    EXPECT_EQ(Pairing::bootstrapPSK("12a3b4c56!"), Pairing::bootstrapPSK("123456"));
    EXPECT_FALSE(Pairing::bootstrapPSK("123457") == Pairing::bootstrapPSK("123456"));
    // The leading 0xFF byte makes the input invalid UTF-8. Derivation still returns a 32-byte key
    // instead of throwing.
    EXPECT_EQ(Pairing::bootstrapPSK("\xFF"
                                    "123456")
                  .size(),
              32u);  // invalid UTF-8 never fails
}

TEST(Pairing, LongTermKeysAreFreshAndThirtyTwoBytes) {
    const SymmetricKey a = Pairing::generateLongTermPSK();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_FALSE(a == Pairing::generateLongTermPSK());
}

TEST(PairingWindow, FifthFailureClosesAWindowOfFive) {
    // A window of five: four failures leave it open with one attempt left, the fifth closes it,
    // and a sixth does not push the count below 0.
    PairingWindow window("123456", 5);
    for (int i = 0; i < 4; ++i) window.recordFailure();
    EXPECT_TRUE(window.isOpen());
    EXPECT_EQ(window.attemptsRemaining(), 1);
    window.recordFailure();
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.attemptsRemaining(), 0);
    window.recordFailure();
    EXPECT_EQ(window.attemptsRemaining(), 0);
    EXPECT_EQ(window.maxAttempts(), 5);
    EXPECT_EQ(window.code(), "123456");
}

TEST(PairingWindow, ClosedWindowsStayClosed) {
    // Remaining attempts are the maximum minus the failures counted while open. A window of 0 is
    // open until its first failure is counted, and then reports -1.
    PairingWindow none("000000", 0);
    EXPECT_TRUE(none.isOpen());
    none.recordFailure();
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(none.attemptsRemaining(), -1);

    // Closing by success or by expiry is final. Later calls change nothing, and a later failure is
    // not counted, so five attempts still remain.
    for (void (PairingWindow::*close)() : {&PairingWindow::recordSuccess, &PairingWindow::expire}) {
        PairingWindow window("111111", 5);
        (window.*close)();
        EXPECT_FALSE(window.isOpen());
        window.recordSuccess();
        window.expire();
        window.recordFailure();
        EXPECT_FALSE(window.isOpen());
        EXPECT_EQ(window.attemptsRemaining(), 5);
    }
}

}  // namespace
}  // namespace kestrel
