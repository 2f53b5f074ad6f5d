// How kestrel-agent finds its relay, against real relays on loopback: the one the device paired
// with, a second relay under the same name that has never heard of the device (what any
// program on the network can advertise), and a program holding the port the relay kept before it
// moved (what any local user can run). The DNS-SD lookup is a stand-in returning the addresses
// each case lists; the real one, through avahi-daemon, is tested in dns_sd_test.cpp.

#include "app/agent/relay_locator.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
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
const std::string revokedLine = ": the relay no longer knows this device (revoked?); pair again";
const std::string busyLine =
    ": the relay closed the connection before this device authenticated (it may be busy)";
const std::string failedLookupLine =
    "avahi-daemon is not running, so relays cannot be looked up by name";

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
                if (!advertised) throw std::runtime_error(failedLookupLine);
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

    // The lookup found the paired relay: its address was stored, used and said.
    void expectFollowed(const RelayLocator& relay, const std::string& stored,
                        const std::optional<std::string>& failure) {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(stored_, std::vector<std::string>{pairedAddress_});
        EXPECT_EQ(relay.relay().address, pairedAddress_);
        EXPECT_EQ(log_.str(), "kestrel-agent: relay \u201CDesk\u201D moved from " + stored +
                                  " to " + pairedAddress_ + "\n");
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
            expectFollowed(relay, stored, failure);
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

// A revoked device is turned away by its relay at the stored address, with nothing that proves
// who did it: the lookup runs, finds that address and a relay that does not accept the key, and
// the line says what the stored address did.
TEST_F(RelayLocatorTest, ARevokedDeviceIsToldSoOnceTheLookupFindsNothingBetter) {
    paired_.controller->revoke(grant_->deviceID);
    RelayLocator relay =
        locator(pairedAddress_, std::vector<std::string>{pairedAddress_, otherAddress_});
    EXPECT_EQ(connect(relay), revokedLine + notAcceptedAt(otherAddress_));
    EXPECT_EQ(lookups_, std::vector<std::string>{"Desk"});
    EXPECT_EQ(seenByOther(), 1u);
    EXPECT_TRUE(stored_.empty());
    EXPECT_EQ(relay.relay().address, pairedAddress_);
}

// Another local program on the port the relay kept before it moved: it accepts connections and
// ends each before the handshake, cleanly (its end of stream, after draining what came) or with
// a reset, as a relay may. Run on the harness's thread.
class PortSquatter {
public:
    PortSquatter(asio::io_context& io, bool reset)
        : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), reset_(reset) {
        asio::co_spawn(io, acceptLoop(acceptor_, reset_, connections_), asio::detached);
    }
    ~PortSquatter() { acceptor_.close(); }
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return *connections_; }

private:
    using Socket = asio::ip::tcp::socket;

    // Holds no pointer to the squatter, which may be gone when the cancelled accept returns.
    static asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, bool reset,
                                            std::shared_ptr<int> connections) {
        for (;;) {
            std::error_code error;
            Socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
            ++*connections;
            if (reset) {
                socket.set_option(asio::socket_base::linger(true, 0));
                socket.close();
                continue;
            }
            asio::co_spawn(socket.get_executor(), endCleanly(std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> endCleanly(Socket socket) {
        std::error_code error;
        socket.shutdown(Socket::shutdown_send, error);
        // Unread bytes at close would turn it into a reset.
        char buffer[512];
        while (!error) {
            co_await socket.async_read_some(asio::buffer(buffer),
                                            asio::redirect_error(asio::use_awaitable, error));
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    bool reset_;
    std::shared_ptr<int> connections_ = std::make_shared<int>(0);
};

// The relay moved, and another program holds the port it kept. Its turn-away proves nothing, so
// the relay is looked up by name just as when nothing answers, and followed where it proves
// itself; found nowhere else, the line still says what the stored address did.
TEST_F(RelayLocatorTest, ATurnAwayAtTheStoredAddressDoesNotKeepTheRelayFromBeingFound) {
    enum Candidate { other, paired, failedLookup };
    const std::string revokedAndNotAccepted = revokedLine + notAcceptedAt(otherAddress_);
    const std::string revokedAndNoLookup =
        revokedLine + "; looking for it by name failed: " + failedLookupLine;
    const struct {
        const char* name;
        bool reset;
        std::vector<Candidate> advertised;
        bool follows;
        std::string line;  // when it does not
        int squatterConnections;
    } cases[] = {
        {"a clean end, the relay advertised", false, {paired}, true, "", 1},
        {"a reset, the relay advertised", true, {paired}, true, "", 1 + agent::busyRetries},
        {"a clean end, only the other relay", false, {other}, false, revokedAndNotAccepted, 1},
        {"a reset, nothing under the name", true, {}, false, busyLine, 1 + agent::busyRetries},
        {"a clean end, the lookup fails", false, {failedLookup}, false, revokedAndNoLookup, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        lookups_.clear();
        stored_.clear();
        log_.str("");
        const PortSquatter squatter(paired_.io, row.reset);
        const std::string stored = onLoopback(squatter.port());
        std::optional<std::vector<std::string>> advertised{std::in_place};
        for (const Candidate candidate : row.advertised) {
            if (candidate == failedLookup) advertised.reset();
            if (candidate == other) advertised->push_back(otherAddress_);
            if (candidate == paired) advertised->push_back(pairedAddress_);
        }
        RelayLocator relay = locator(stored, advertised);

        const std::optional<std::string> failure = connect(relay);
        EXPECT_EQ(lookups_, std::vector<std::string>{"Desk"});
        EXPECT_EQ(squatter.connections(), row.squatterConnections);
        if (row.follows) {
            expectFollowed(relay, stored, failure);
            continue;
        }
        EXPECT_EQ(failure, row.line);
        EXPECT_TRUE(stored_.empty());
        EXPECT_EQ(relay.relay().address, stored);
    }
}

// The pairing was replaced while the agent runs (pair --replace, then the old device revoked):
// the next connection is opened under the new identity, and a failure to reread is told once
// while the pairing in use stays.
TEST_F(RelayLocatorTest, TakesUpAPairingThatReplacedTheOneInUse) {
    const PairingGrant replacement = paired_.pairNewDevice("laptop");
    paired_.controller->revoke(grant_->deviceID);
    RelayLocator relay = locator(pairedAddress_, std::vector<std::string>{});
    std::vector<std::optional<RelayLocator::Pairing>> answers;
    bool failReread = true;
    relay.followPairing([&](const PairedRelay& current) -> std::optional<RelayLocator::Pairing> {
        EXPECT_EQ(current.deviceID, grant_->deviceID);
        if (failReread) throw std::runtime_error("relays.json is not a list of relays");
        return RelayLocator::Pairing{PairedRelay{"Desk", pairedAddress_, replacement.deviceID,
                                                 std::chrono::system_clock::now()},
                                     replacement.pskData};
    });
    EXPECT_FALSE(relay.rereadPairing());
    EXPECT_FALSE(relay.rereadPairing());
    EXPECT_EQ(log_.str(),
              "kestrel-agent: the paired relays could not be read again (the pairing in use "
              "stays): relays.json is not a list of relays\n");
    EXPECT_EQ(connect(relay), revokedLine);
    EXPECT_EQ(relay.relay().deviceID, grant_->deviceID);

    log_.str("");
    failReread = false;
    EXPECT_TRUE(relay.rereadPairing());
    EXPECT_EQ(relay.relay().deviceID, replacement.deviceID);
    EXPECT_EQ(log_.str(), "kestrel-agent: using the new pairing with relay \u201CDesk\u201D at " +
                              pairedAddress_ + " (device " + replacement.deviceID.uuidString() +
                              ") from now on\n");
    EXPECT_EQ(connect(relay), std::nullopt);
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
