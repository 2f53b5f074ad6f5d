// How kestrel-agent finds its relay, against real relays on loopback: the one the device paired
// with, and a second relay under the same name that has never heard of the device (what any
// program on the network can advertise). The DNS-SD lookup is a stand-in returning the addresses
// each case lists; the real one, through avahi-daemon, is tested in dns_sd_test.cpp.

#include "app/agent/relay_locator.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "relay/relay_harness.hpp"

namespace kestrel::testing {
namespace {

using agent::PairedRelay;
using agent::RelayLocator;
using agent::RelayNotReached;

std::string onLoopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port nothing listens on: bound for a moment, then released.
std::uint16_t closedPort(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

const std::string refusedLine = " is unreachable: Connection refused";

std::string notAcceptedAt(const std::string& address) {
    return "; a relay named \u201CDesk\u201D at " + address +
           " did not accept this device's key (another program may be using the name)";
}

class RelayLocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        paired_.startRelay("Desk");
        other_.startRelay("Desk");
        grant_.emplace(paired_.pairNewDevice("laptop"));
        pairedAddress_ = onLoopback(paired_.port());
        otherAddress_ = onLoopback(other_.port());
    }

    // The device's locator, with the relay stored at `stored` and `advertised` what a lookup by
    // its name finds (a lookup that throws when none is given).
    RelayLocator locator(const std::string& stored,
                         std::optional<std::vector<std::string>> advertised) {
        return RelayLocator(
            PairedRelay{"Desk", stored, grant_->deviceID, std::chrono::system_clock::now()},
            grant_->pskData, "laptop",
            [this, advertised](const std::string& name) {
                lookups_.push_back(name);
                if (!advertised)
                    throw std::runtime_error(
                        "avahi-daemon is not running, so relays cannot be "
                        "looked up by name");
                return *advertised;
            },
            [this](const UUID& deviceID, const std::string& address) {
                EXPECT_EQ(deviceID, grant_->deviceID);
                stored_.push_back(address);
            },
            log_);
    }

    // None when a paired connection opened (and was closed again), else the failure's line.
    std::optional<std::string> connect(RelayLocator& locator) {
        try {
            RelayClient connection = paired_.run(locator.connect());
            connection.close();
            paired_.drain();
            return std::nullopt;
        } catch (const RelayNotReached& failure) {
            paired_.drain();
            return failure.what();
        }
    }

    // The connections of this device that the other relay turned away.
    std::size_t seenByOther() const {
        std::size_t count = 0;
        for (const RelayEvent& event : other_.events) {
            const auto* refused = std::get_if<ConnectionRefused>(&event);
            if (refused && refused->reason == "unknown device " + grant_->deviceID.uuidString())
                ++count;
        }
        return count;
    }

    RelayHarness paired_;
    RelayHarness other_{paired_.io};
    std::optional<PairingGrant> grant_;
    std::string pairedAddress_;
    std::string otherAddress_;
    std::vector<std::string> lookups_;
    std::vector<std::string> stored_;
    std::ostringstream log_;
};

// Nothing answers at the stored address: the services advertised under the name are tried in
// order, and only the relay that completes the handshake with the device's key is followed.
TEST_F(RelayLocatorTest, FollowsOnlyTheAdvertisedRelayThatAcceptsTheDevicesKey) {
    enum Candidate { nothing, other, paired, failedLookup };
    const struct {
        const char* name;
        std::vector<Candidate> advertised;
        bool follows;
        std::size_t seenByOther;
    } cases[] = {
        {"the relay alone", {paired}, true, 0},
        {"nothing listening, the other relay, then the relay", {nothing, other, paired}, true, 1},
        {"the relay before the other", {paired, other}, true, 0},
        {"only the other relay", {other}, false, 1},
        {"the other relay twice", {other, other}, false, 1},
        {"nothing under the name", {}, false, 0},
        {"the lookup fails", {failedLookup}, false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t seenBefore = seenByOther();
        lookups_.clear();
        stored_.clear();
        log_.str("");
        const std::string stored = onLoopback(closedPort(paired_.io));
        std::optional<std::vector<std::string>> advertised{std::in_place};
        for (const Candidate candidate : row.advertised) {
            if (candidate == failedLookup) advertised.reset();
            if (candidate == nothing) advertised->push_back(onLoopback(closedPort(paired_.io)));
            if (candidate == other) advertised->push_back(otherAddress_);
            if (candidate == paired) advertised->push_back(pairedAddress_);
        }
        RelayLocator relay = locator(stored, advertised);

        const std::optional<std::string> failure = connect(relay);
        EXPECT_EQ(lookups_, std::vector<std::string>{"Desk"});
        EXPECT_EQ(seenByOther() - seenBefore, row.seenByOther);
        if (row.follows) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(stored_, std::vector<std::string>{pairedAddress_});
            EXPECT_EQ(relay.relay().address, pairedAddress_);
            EXPECT_EQ(log_.str(), "kestrel-agent: relay \u201CDesk\u201D moved from " + stored +
                                      " to " + pairedAddress_ + "\n");
            continue;
        }
        EXPECT_TRUE(stored_.empty());
        EXPECT_EQ(relay.relay().address, stored);
        EXPECT_EQ(log_.str(), "");
        const std::string expected =
            refusedLine +
            (row.seenByOther > 0 ? notAcceptedAt(otherAddress_)
             : !advertised
                 ? "; looking for it by name failed: avahi-daemon is not running, so relays "
                   "cannot be looked up by name"
                 : "");
        EXPECT_EQ(failure, expected);
    }
}

TEST_F(RelayLocatorTest, TheRelayAtItsStoredAddressIsUsedWithoutALookup) {
    RelayLocator relay = locator(pairedAddress_, std::vector<std::string>{otherAddress_});
    EXPECT_EQ(connect(relay), std::nullopt);
    EXPECT_TRUE(lookups_.empty());
    EXPECT_EQ(seenByOther(), 0u);
    EXPECT_TRUE(stored_.empty());
}

// The relay the device paired with, at its stored address, has the last word on revocation:
// nothing advertised under its name is tried instead.
TEST_F(RelayLocatorTest, ARevokedDeviceIsToldSoWithoutALookup) {
    paired_.controller->revoke(grant_->deviceID);
    RelayLocator relay = locator(pairedAddress_, std::vector<std::string>{otherAddress_});
    EXPECT_EQ(connect(relay), ": the relay no longer knows this device (revoked?); pair again");
    EXPECT_TRUE(lookups_.empty());
    EXPECT_EQ(seenByOther(), 0u);
}

// While the relay is away, another relay holds its name: the device is not taken to be revoked,
// the stored address stays, and once the relay is back there the next use finds it first.
TEST_F(RelayLocatorTest, AfterANameIsTakenTheStoredAddressIsTriedFirstAgain) {
    const std::uint16_t port = paired_.port();
    paired_.stopRelay();
    RelayLocator relay = locator(pairedAddress_, std::vector<std::string>{otherAddress_});
    EXPECT_EQ(connect(relay), refusedLine + notAcceptedAt(otherAddress_));
    EXPECT_EQ(connect(relay), refusedLine + notAcceptedAt(otherAddress_))
        << "looked for by name again on the next use";
    EXPECT_EQ(seenByOther(), 2u);

    paired_.startRelay("Desk", port);
    EXPECT_EQ(connect(relay), std::nullopt);
    EXPECT_EQ(lookups_.size(), 2u) << "the stored address answered first";
    EXPECT_EQ(seenByOther(), 2u);
    EXPECT_TRUE(stored_.empty());
    EXPECT_EQ(relay.relay().address, pairedAddress_);
}

}  // namespace
}  // namespace kestrel::testing
