// A code opened for a computer (kestrel-relay pair --computer): only the CPace exchange may use
// it. A plain pairing handshake, whose server hello could be searched for the code offline, is
// closed before the relay sends anything, and counts against the device that pairs next. Through
// CPace an attacker gets one online guess per code: a wrong guess uses the code up, and a
// second connection cannot guess while the first holds the code.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/cpace_pairing.hpp"
#include "protocol/pairing.hpp"
#include "relay_harness.hpp"
#include "support/error_of.hpp"

namespace kestrel::testing {
namespace {

asio::ip::address_v4 source(int n) {
    return asio::ip::make_address_v4("127.0.0." + std::to_string(n));
}

Bytes cpacePreamble(const std::string& clientName) {
    ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, clientName);
    CPacePairing::requestExchange(preamble);
    return preamble.serialized();
}

// Every byte the relay sends until it closes the connection.
asio::awaitable<Bytes> readUntilClosed(asio::ip::tcp::socket& socket) {
    Bytes received;
    for (;;) {
        std::uint8_t buffer[512];
        std::error_code error;
        const std::size_t got = co_await socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        received.insert(received.end(), buffer, buffer + got);
        if (error) co_return received;
    }
}

// The relay's first frame, or nothing when it closes the connection first.
asio::awaitable<Bytes> firstFrameOrNothing(RelayConnectionIO& io) {
    try {
        co_return co_await io.receive();
    } catch (const std::system_error&) {
    }
    co_return Bytes{};
}

std::vector<std::string> refusals(const RelayHarness& relay) {
    std::vector<std::string> reasons;
    for (const RelayEvent& event : relay.events) {
        if (const auto* refused = std::get_if<ConnectionRefused>(&event))
            reasons.push_back(refused->reason);
    }
    return reasons;
}

class ComputerCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.startRelay();
        harness_.controller->startPairing(RelayController::defaultPairingSeconds,
                                          PairingCodeKind::computer);
        code_ = *harness_.controller->pairingCode();
        wrong_ = code_ == "00000000" ? "00000001" : "00000000";
    }

    void expectCodeUsedUp() {
        harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
        ASSERT_TRUE(harness_.lastPairingEnded());
        EXPECT_EQ(harness_.lastPairingEnded()->result, PairingResult::failed);
        EXPECT_EQ(harness_.lastPairingEnded()->message, RelayController::codeUsedUpMessage);
        EXPECT_THROW(harness_.run(harness_.pairCPace(code_, "Laptop")), std::system_error);
        EXPECT_TRUE(harness_.controller->store().metadata().empty());
    }

    RelayHarness harness_;
    std::string code_;
    std::string wrong_;
};

TEST_F(ComputerCodeTest, APlainHandshakeGetsNoServerHelloAndHoldsTheComputerThatPairs) {
    EXPECT_EQ(harness_.controller->pairingCodeKind(), PairingCodeKind::computer);
    // The phone app's exchange, as an attacker (or an old kestrel-agent) sends it: preamble and
    // client hello at once. The second comes from the address the computer pairs from: its own
    // connections are forgiven at its claim, but never a plain one against this code.
    for (const int from : {5, 1}) {
        const auto plain = [&]() -> asio::awaitable<Bytes> {
            asio::ip::tcp::socket socket = co_await harness_.connect(source(from));
            SecureChannel channel(SecureChannel::Role::client, Pairing::bootstrapPSK(code_));
            Bytes frames = framed(
                ConnectionPreamble(ConnectionMode::pairing, std::nullopt, "Phone").serialized());
            append(frames, framed(channel.clientHello()));
            co_await asio::async_write(socket, asio::buffer(frames), asio::use_awaitable);
            co_return co_await readUntilClosed(socket);
        };
        EXPECT_TRUE(harness_.run(plain()).empty()) << "from 127.0.0." << from;
    }
    harness_.drain();
    const std::vector<std::string> reasons = refusals(harness_);
    ASSERT_EQ(reasons.size(), 2u);
    for (const std::string& reason : reasons) {
        EXPECT_EQ(reason,
                  "asked to pair with the plain exchange, but the open code is for a computer "
                  "(CPace only); closed before any server hello");
    }
    EXPECT_EQ(harness_.controller->pairingCode(), code_) << "no guess was made: the code stays";

    const PairingGrant grant = harness_.run(harness_.pairCPace(code_, "Laptop"));
    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    const auto ended = harness_.lastPairingEnded();
    ASSERT_TRUE(ended && ended->device);
    EXPECT_EQ(ended->result, PairingResult::paired);
    EXPECT_EQ(ended->device->deviceID, grant.deviceID);
    EXPECT_TRUE(ended->device->held);
    std::vector<std::string> told;
    for (const PairingEvidence& evidence : ended->device->evidence)
        told.push_back(evidence.description(ended->device->displayName));
    EXPECT_EQ(told, (std::vector<std::string>{
                        "1 pairing attempt from 127.0.0.5 while this code was open",
                        "1 pairing attempt from 127.0.0.1 while this code was open"}));
}

TEST_F(ComputerCodeTest, OneGuessPerCodeAndAWrongOneUsesItUp) {
    // Two connections send their guesses and both get the relay's share, which tells them
    // nothing; the first to go on to the handshake holds the code, and the second gets no
    // server hello to test its guess with.
    const auto race = [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket firstSocket = co_await harness_.connect(source(7));
        asio::ip::tcp::socket secondSocket = co_await harness_.connect(source(8));
        RelayConnectionIO first(firstSocket);
        RelayConnectionIO second(secondSocket);
        const Bytes preamble = cpacePreamble("Mallory");
        const CPacePairing::Client firstGuess(wrong_, "Mallory");
        const CPacePairing::Client secondGuess(code_, "Mallory");
        for (auto [io, guess] :
             {std::pair{&first, &firstGuess}, std::pair{&second, &secondGuess}}) {
            co_await io->send(preamble);
            co_await io->send(guess->clientShare());
        }
        SecureChannel firstChannel(SecureChannel::Role::client,
                                   firstGuess.receive(preamble, co_await first.receive()).psk);
        SecureChannel secondChannel(SecureChannel::Role::client,
                                    secondGuess.receive(preamble, co_await second.receive()).psk);
        co_await first.send(firstChannel.clientHello());
        const Bytes serverHello = co_await first.receive();
        co_await second.send(secondChannel.clientHello());
        EXPECT_TRUE((co_await readUntilClosed(secondSocket)).empty())
            << "no server hello while the code is held";
        try {
            firstChannel.clientReceiveServerHello(serverHello);
            ADD_FAILURE() << "a wrong guess verified the server hello";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), SecureChannelError::confirmRejected);
        }
        // A client with a wrong code can only give up, or send a confirm that fails.
        co_await first.send(Bytes(SecureChannel::clientConfirmLength, 0xA5));
        co_await readUntilClosed(firstSocket);
    };
    harness_.run(race());
    expectCodeUsedUp();
}

TEST_F(ComputerCodeTest, KestrelAgentWithAWrongCodeIsLoggedAsAWrongCode) {
    // kestrel-agent's own client: its check of the server hello fails, and the relay hears of it
    // through a confirm that fails in turn, not as a handshake that did not finish.
    EXPECT_EQ(errorOf([&] { harness_.run(harness_.pairCPace(wrong_, "Laptop", "127.0.0.11")); }),
              SecureChannelError::confirmRejected);
    harness_.runUntil([&] { return !refusals(harness_).empty(); });
    EXPECT_EQ(refusals(harness_), std::vector<std::string>{"wrong pairing code"});
    expectCodeUsedUp();
}

TEST_F(ComputerCodeTest, CPaceSharesSpendTheHandshakeAllowanceBeforeTheRelayAnswers) {
    // One source sends shares and goes away. Each would cost the relay a scalar multiplication
    // and the generator: the allowance runs out before the relay does that work, not after.
    const auto share = [&]() -> asio::awaitable<bool> {
        asio::ip::tcp::socket socket = co_await harness_.connect(source(9));
        RelayConnectionIO io(socket);
        co_await io.send(cpacePreamble("Flood"));
        co_await io.send(CPacePairing::Client(wrong_, "Flood").clientShare());
        const bool answered = !(co_await firstFrameOrNothing(io)).empty();
        socket.close();
        co_return answered;
    };
    int answered = 0;
    int refused = 0;
    for (int attempt = 0; attempt < 40; ++attempt) (harness_.run(share()) ? answered : refused)++;
    harness_.drain();
    EXPECT_GT(refused, 0);
    EXPECT_GT(answered, 0);
    const std::vector<std::string> reasons = refusals(harness_);
    EXPECT_EQ(std::count_if(reasons.begin(), reasons.end(),
                            [](const std::string& reason) {
                                return reason.find("too many handshakes") != std::string::npos;
                            }),
              refused);
    EXPECT_EQ(harness_.controller->pairingCode(), code_) << "no share claimed the code";
    // Another source still pairs.
    harness_.run(harness_.pairCPace(code_, "Laptop", "127.0.0.10"));
    harness_.runUntil([&] { return !harness_.controller->pairingCode(); });
    EXPECT_EQ(harness_.lastPairingEnded()->result, PairingResult::paired);
}

}  // namespace
}  // namespace kestrel::testing
