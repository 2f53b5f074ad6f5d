// What an attacker on the network can do against a code opened for a computer
// (`kestrel-relay pair --computer`), which pairs only through CPace, run against a real
// `kestrel-relay serve`:
//
//   1. It asks for pairing the phone app's way (preamble and client hello) and counts what comes
//      back before the relay closes the connection: no server hello means nothing to search.
//   2. It pairs through CPace with a guess of its own, as kestrel-agent would with the code:
//      preamble, its share for the guess, the relay's share, its client hello and the relay's
//      server hello. That is everything an attacker can get: it sees more than anyone who only
//      watches a real pairing, since it also holds its own secrets.
//   3. Offline, it runs the search the old exchange allows (pairing_code_search): every code's
//      bootstrap key with its X25519 secret against the server hello.
//   4. Offline, it searches the CPace way: for every code it computes the generator G(code) and
//      looks for any value of the exchange that is a function of the code alone (the shares, the
//      relay's X25519 key), and derives a handshake key from each value of K it can compute.
//      The relay's K is yb * Ya; from Yb = yb * G(code) the relay's scalar yb is a discrete
//      logarithm, so the only K the attacker has is ya * Yb, which is the relay's K only if the
//      relay's code is the attacker's guess: one code tested per connection.
//   5. It gives up the connection; the relay closes the code (one guess per code), and the real
//      `kestrel-agent pair` with the right code is refused.
//   6. A new code for a computer; the real `kestrel-agent pair` pairs with it.
//
//   cpace_code_search [--threads N]
//
// Exit status: 0 when the old exchange got nothing back, neither search found a candidate (or
// only the guess, when it happened to be the code), the code closed after the guess and
// kestrel-agent then paired with a new one; 1 otherwise; 2 for bad arguments.

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_arguments.hpp"
#include "code_search.hpp"
#include "pairing_attacker.hpp"
#include "protocol/cpace.hpp"
#include "protocol/cpace_pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/secure_channel.hpp"
#include "relay/relay_connection_io.hpp"
#include "relay_under_test.hpp"
#include "support/run_to_end.hpp"

namespace {

using namespace kestrel;
using namespace kestrel::bench;
using Json = nlohmann::json;

constexpr const char* usageText =
    "usage: cpace_code_search [--threads N]\n"
    "  Against a real kestrel-relay with a code for a computer (pair --computer): asks for\n"
    "  pairing the old way, pairs through CPace with a guess, searches every code offline the\n"
    "  old way and the CPace way, and checks that the guess used the code up.\n"
    "  --threads N  search threads (1 to 1024; default: the processors online)\n"
    "  Exit status: 0 when no search found the code, 1 otherwise, 2 for bad arguments.\n";

constexpr const char* attackerName = "Mallory";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `kestrel-relay pair --computer --json`, in the background as a user leaves it: the code, and
// later how its window ended.
class OpenCode {
public:
    explicit OpenCode(const RelayUnderTest& relay)
        : pair_({relay.program(), "pair", "--computer", "--json"}, relay.environment()) {
        const std::optional<std::string> line = pair_.readLine();
        if (!line) throw std::runtime_error("kestrel-relay pair printed no code");
        opened_ = Json::parse(*line);
    }
    std::string code() const { return opened_["code"].get<std::string>(); }
    std::string kind() const { return opened_.value("kind", ""); }
    Json ended() {
        const std::optional<std::string> line = pair_.readLine(std::chrono::seconds(30));
        if (!line) throw std::runtime_error("kestrel-relay pair did not say how pairing ended");
        return Json::parse(*line);
    }

private:
    testing::ChildProcess pair_;
    Json opened_;
};

// Step 1: the phone app's pairing, preamble and client hello at once; the bytes that come back.
asio::awaitable<std::size_t> askThePlainWay(std::uint16_t port) {
    asio::ip::tcp::socket socket = co_await connectFrom(attackerAddress, port);
    SecureChannel channel(SecureChannel::Role::client, Pairing::bootstrapPSK("000000"));
    Bytes frames = framed(
        ConnectionPreamble(ConnectionMode::pairing, std::nullopt, attackerName).serialized());
    append(frames, framed(channel.clientHello()));
    co_await asio::async_write(socket, asio::buffer(frames), asio::use_awaitable);
    std::size_t received = 0;
    for (;;) {
        std::uint8_t buffer[256];
        std::error_code error;
        received += co_await socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return received;
    }
}

// Step 2: what the attacker holds after pairing through CPace with its guess.
struct GuessedExchange {
    std::string guess;
    Bytes sessionID;
    CPace::Secret scalar;  // ya
    Bytes clientShare;     // Ya | sid
    Bytes relayShareFrame;
    CPacePairing::RelayShare relayShare;
    Bytes preamble;
    X25519PrivateKey handshakeKey = X25519PrivateKey::generate();
    Bytes clientHello;
    Bytes serverHello;
    // The connection, still holding the code until the attacker lets go.
    std::unique_ptr<asio::ip::tcp::socket> socket;
};

asio::awaitable<void> pairWithAGuess(std::uint16_t port, GuessedExchange& exchange) {
    exchange.socket =
        std::make_unique<asio::ip::tcp::socket>(co_await connectFrom(attackerAddress, port));
    RelayConnectionIO io(*exchange.socket);
    ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, attackerName);
    CPacePairing::requestExchange(preamble);
    exchange.preamble = preamble.serialized();
    exchange.sessionID = Bytes(CPacePairing::sessionIDLength);
    fillRandom(exchange.sessionID);
    const CPace::Secret generator = CPace::calculateGenerator(
        asBytes(exchange.guess), CPacePairing::channelIdentifier(attackerName), exchange.sessionID);
    exchange.scalar = CPace::sampleScalar();
    exchange.clientShare =
        CPacePairing::ClientShare{CPace::scalarMult(exchange.scalar, generator), exchange.sessionID}
            .serialized();
    co_await io.send(exchange.preamble);
    co_await io.send(exchange.clientShare);
    exchange.relayShareFrame = co_await io.receive(CPacePairing::maxRelayShareLength);
    exchange.relayShare = CPacePairing::RelayShare::deserialize(exchange.relayShareFrame);
    // A client hello of the attacker's own X25519 key, as the old search needs it.
    exchange.clientHello = exchange.handshakeKey.publicKey();
    Bytes nonce(SecureChannel::nonceLength);
    fillRandom(nonce);
    append(exchange.clientHello, nonce);
    co_await io.send(exchange.clientHello);
    exchange.serverHello = co_await io.receive(SecureChannel::serverHelloLength);
}

// Step 4, for the one K the attacker can compute: ya * Yb.
bool serverHelloOpensUnderOwnK(const GuessedExchange& exchange, const CapturedHello& hello) {
    const Bytes ya(exchange.clientShare.begin(), exchange.clientShare.begin() + CPace::pointLength);
    const CPace::Secret k = CPace::scalarMultVfy(exchange.scalar, exchange.relayShare.share);
    const SymmetricKey isk =
        CPace::intermediateSessionKey(exchange.sessionID, k, ya, {}, exchange.relayShare.share,
                                      asBytes(exchange.relayShare.relayName));
    const SymmetricKey psk = CPacePairing::handshakePSK(
        isk, exchange.preamble, exchange.clientShare, exchange.relayShareFrame);
    return opensServerConfirm(hello, handshakeKeys(hello, psk.bytes()));
}

// Step 4: every code's generator against every value of the exchange that could be one.
struct GeneratorSweep {
    std::uint64_t generators = 0;
    std::uint64_t equal = 0;
    double seconds = 0;
};

GeneratorSweep sweepGenerators(const GuessedExchange& exchange, unsigned threads) {
    const Bytes ci = CPacePairing::channelIdentifier(attackerName);
    const std::vector<ByteView> values = {
        ByteView(exchange.clientShare).first(CPace::pointLength),
        exchange.relayShare.share,
        ByteView(exchange.serverHello).first(32),
    };
    std::atomic<std::uint64_t> generators{0};
    std::atomic<std::uint64_t> equal{0};
    const auto start = std::chrono::steady_clock::now();
    forEachShare(threads, [&](std::uint32_t first, std::uint32_t last, unsigned) {
        std::uint64_t made = 0;
        std::uint64_t same = 0;
        for (std::uint32_t code = first; code < last; ++code) {
            // Computer codes have eight digits; a million of them (the first hundredth of the
            // space) show as much as all would, since no value is a function of the code.
            char text[16];
            std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(code));
            const CPace::Secret generator = CPace::calculateGenerator(
                asBytes(std::string_view(text, 8)), ci, exchange.sessionID);
            ++made;
            for (const ByteView value : values) {
                if (std::equal(value.begin(), value.end(), generator.bytes().begin(),
                               generator.bytes().end()))
                    ++same;
            }
        }
        generators += made;
        equal += same;
    });
    return {generators, equal, secondsSince(start)};
}

// Steps 5 and 6: the real kestrel-agent, as a user runs it.
testing::ProcessOutput agentPair(const RelayUnderTest& relay, const std::string& code) {
    return testing::runProcess(
        {KESTREL_AGENT, "pair", "--relay", "127.0.0.1:" + std::to_string(relay.port()), "--code",
         code, "--name", "Laptop"},
        relay.environment());
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

int run(unsigned threads) {
    bool held = true;
    const auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "cpace_code_search: %s\n", what);
            held = false;
        }
    };
    RelayUnderTest relay(KESTREL_RELAY, "/nonexistent/agent.sock");
    asio::io_context io;
    OpenCode opened(relay);
    std::printf(
        "relay: kestrel-relay serve on port %u; `kestrel-relay pair --computer` opened a "
        "code (kind \"%s\")\n",
        relay.port(), opened.kind().c_str());

    const std::size_t plainBytes = testing::runToEnd(io, askThePlainWay(relay.port()));
    std::printf(
        "1. the old exchange (preamble + client hello): %zu bytes came back before the "
        "relay closed the connection: no server hello, nothing to search\n",
        plainBytes);
    check(plainBytes == 0, "the relay answered the old exchange");

    GuessedExchange exchange;
    exchange.guess = Pairing::generateComputerCode();
    testing::runToEnd(io, pairWithAGuess(relay.port(), exchange));
    std::printf(
        "2. CPace with the guess %s: client share %zu bytes, relay share %zu bytes "
        "(relay name \"%s\"), client hello %zu, server hello %zu\n",
        exchange.guess.c_str(), exchange.clientShare.size(), exchange.relayShareFrame.size(),
        exchange.relayShare.relayName.c_str(), exchange.clientHello.size(),
        exchange.serverHello.size());

    const CapturedHello hello =
        CapturedHello::of(exchange.handshakeKey, exchange.clientHello, exchange.serverHello);
    const SessionSearch search(hello);
    selfCheck(hello, search);
    const auto tableStart = std::chrono::steady_clock::now();
    const KeyTable table = buildTable(threads);
    checkTable(table);
    const double tableSeconds = secondsSince(tableStart);
    const auto oldStart = std::chrono::steady_clock::now();
    const std::vector<std::uint32_t> oldCandidates = searchAll(search, table, threads);
    std::printf(
        "3. the old search: %u codes' bootstrap keys (table built in %.2f s) with the "
        "attacker's X25519 secret against the server hello, in %.2f s on %u thread(s): "
        "%zu candidates (the handshake's key is not the code's bootstrap key)\n",
        Pairing::codeSpace, tableSeconds, secondsSince(oldStart), threads, oldCandidates.size());
    check(oldCandidates.empty(), "the old search found a candidate");

    const GeneratorSweep sweep = sweepGenerators(exchange, threads);
    std::printf(
        "4. the CPace search: G(code) computed for %llu of the 100,000,000 codes in %.2f s "
        "on %u thread(s) "
        "(%.0f per second); equal to the client share, the relay share or the relay's "
        "X25519 key: %llu times. No value of the exchange is a function of the code "
        "alone: Ya = ya*G(guess) and Yb = yb*G(code) carry fresh random scalars, and the "
        "relay's K = yb*Ya needs yb, a discrete logarithm of Yb to base G(code).\n",
        static_cast<unsigned long long>(sweep.generators), sweep.seconds, threads,
        static_cast<double>(sweep.generators) / sweep.seconds,
        static_cast<unsigned long long>(sweep.equal));
    check(sweep.equal == 0, "a generator equals a value of the exchange");
    const bool guessRight = exchange.guess == opened.code();
    const bool opens = serverHelloOpensUnderOwnK(exchange, hello);
    std::printf(
        "   the one K the attacker can compute, ya*Yb, tests one code, its guess %s: "
        "the server hello %s under it\n",
        exchange.guess.c_str(), opens ? "opens" : "does not open");
    check(opens == guessRight, "the guess's key disagreed with the relay's code");

    exchange.socket->close();
    const Json ended = opened.ended();
    std::printf("5. the attacker lets go: `kestrel-relay pair` ends with \"%s\" (%s)\n",
                ended.value("result", "").c_str(), ended.value("message", "").c_str());
    check(ended.value("result", "") == "failed", "the code outlived the attacker's guess");
    const testing::ProcessOutput late = agentPair(relay, opened.code());
    std::printf("   kestrel-agent pair with the right code %s: exit %d, \"%s\"\n",
                opened.code().c_str(), late.exitStatus, firstLine(late.standardError).c_str());
    check(late.exitStatus != 0, "the code still paired after the attacker's guess");

    OpenCode fresh(relay);
    const auto pairStart = std::chrono::steady_clock::now();
    const testing::ProcessOutput paired = agentPair(relay, fresh.code());
    const double pairSeconds = secondsSince(pairStart);
    const Json result = fresh.ended();
    std::printf(
        "6. a new code for a computer: kestrel-agent pair exits %d in %.2f s (\"%s\"); "
        "`kestrel-relay pair` says \"%s\"\n",
        paired.exitStatus, pairSeconds, firstLine(paired.standardOutput).c_str(),
        result.value("result", "").c_str());
    check(paired.exitStatus == 0 && result.value("result", "") == "paired",
          "kestrel-agent did not pair with a fresh code");

    std::printf("%s\n", held ? "result: nothing to search; one online guess per code (1 in "
                               "1,000,000), which used the code up"
                             : "result: FAILED (see above)");
    return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const cli::Arguments arguments = readArguments(argc, argv, {{"threads", true}}, usageText);
        const unsigned online = std::max(1u, std::thread::hardware_concurrency());
        return run(static_cast<unsigned>(arguments.integer("threads", 1, 1024).value_or(online)));
    } catch (const cli::UsageError& error) {
        std::fprintf(stderr, "cpace_code_search: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cpace_code_search: %s\n", error.what());
        return 1;
    }
}
