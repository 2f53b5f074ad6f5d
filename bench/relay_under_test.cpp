/*
 * Drives a relay child process for benchmarks. The constructor gives the relay a private home and
 * environment, reads its port from its first JSON line, and starts a thread that keeps reading its
 * output. The destructor stops the relay with SIGTERM before joining that thread. Pairing runs a
 * `pair` child to get a code, then completes the handshake from a chosen loopback source address
 * on a coroutine run to completion. Free helpers read a process's memory, descriptors and
 * per-thread processor time from /proc, raise the descriptor limit and pick percentiles.
 */
#include "relay_under_test.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "protocol/pairing.hpp"
#include "relay/relay_client.hpp"

namespace kestrel::bench {
namespace {

using tcp = asio::ip::tcp;

std::vector<std::string> relayEnvironment(const std::filesystem::path& home,
                                          const std::string& agentSocket) {
    // XDG_RUNTIME_DIR is expected to exist and be owner-only (0700), so only run is created here,
    // with owner permissions alone.
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    return testing::environmentWith({{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()},
                                     {"XDG_DATA_HOME", (home / "data").string()},
                                     {"XDG_RUNTIME_DIR", (home / "run").string()},
                                     {"SSH_AUTH_SOCK", agentSocket}});
}

// Optional only because a future's value must be default-constructible.
asio::awaitable<std::optional<PairingGrant>> pairAs(std::string name, std::string code,
                                                    asio::ip::address source, std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(source.is_v4() ? tcp::v4() : tcp::v6());
    // Port 0 lets the kernel pick an ephemeral port. Binding before connecting fixes the source
    // address the relay sees, while the destination is always 127.0.0.1.
    socket.bind({source, 0});
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    RelayClient pairing = co_await RelayClient::open(
        std::move(socket), ConnectionPreamble(ConnectionMode::pairing, std::nullopt, name),
        Pairing::bootstrapPSK(code));
    co_return co_await pairing.receivePairingGrant();
}

}  // namespace

RelayUnderTest::RelayUnderTest(const std::string& relayProgram, const std::string& agentSocket)
    : relayProgram_(relayProgram),
      environment_(relayEnvironment(home_.path(), agentSocket)),
      relay_({relayProgram, "serve", "--json"}, environment_) {
    const std::optional<std::string> started = relay_.readLine();
    if (!started) throw std::runtime_error("the relay did not start: " + relay_.standardError());
    // A first line such as {"port": 40123} gives port_ = 40123. A missing or non-numeric port
    // makes the JSON library throw.
    port_ = nlohmann::json::parse(*started)["port"].get<std::uint16_t>();
    drain_ = std::thread([this] {
        // The long timeout makes readLine wait rather than give up; the loop ends only when
        // readLine returns no line.
        while (relay_.readLine(std::chrono::hours(24))) {
        }
    });
}

RelayUnderTest::~RelayUnderTest() {
    relay_.signal(SIGTERM);
    // The relay is reaped before drain_ is joined, since the drain loop runs until readLine yields
    // nothing.
    relay_.wait();
    drain_.join();
}

std::string RelayUnderTest::openPairing(bool forComputer) {
    std::vector<std::string> command{relayProgram_, "pair", "--json"};
    if (forComputer) command.push_back("--computer");
    // Each pair process waits until its pairing ends; kept until the relay goes.
    auto pair = std::make_unique<testing::ChildProcess>(command, environment_);
    const std::optional<std::string> line = pair->readLine();
    if (!line) throw std::runtime_error("kestrel-relay pair printed no code");
    // The process is stored only after a code was read, so a pair process that printed nothing is
    // destroyed when the exception leaves.
    pairings_.push_back(std::move(pair));
    return nlohmann::json::parse(*line)["code"].get<std::string>();
}

PairingGrant RelayUnderTest::pairDevice(const std::string& name, const asio::ip::address& source) {
    const std::string code = openPairing();
    asio::io_context io;
    // use_future carries the coroutine's result or exception. io.run() returns once the coroutine
    // finishes, as nothing else is queued on io.
    auto grant = asio::co_spawn(io, pairAs(name, code, source, port_), asio::use_future);
    io.run();
    // get() rethrows any handshake error, and value() throws if the coroutine produced no grant.
    PairingGrant paired = grant.get().value();
    // The pair process opened above is the last in pairings_. It is waited for and dropped, while
    // processes from openPairing alone stay until the relay goes.
    pairings_.back()->wait();
    pairings_.pop_back();
    return paired;
}

ProcessUsage usageOf(pid_t pid) {
    ProcessUsage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Lines look like "VmRSS:    5120 kB". atol skips the spaces after the 6-character prefix
        // and stops at " kB", giving 5120. A status without VmRSS leaves 0.
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::atol(line.c_str() + 6);
    }
    // If fd cannot be listed, for example because the process is gone, the error is swallowed and
    // the count stays 0.
    std::error_code ignored;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        ++usage.descriptors;
    }
    return usage;
}

double processorSecondsOf(pid_t pid) {
    // schedstat counts nanoseconds on a processor per thread; /proc/PID/stat only clock ticks,
    // too coarse for a few thousand handshakes.
    double seconds = 0;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long nanoseconds = 0;
        // The first schedstat field is nanoseconds on a processor, so 2500000000 adds 2.5 s.
        // Unreadable tasks add nothing.
        if (schedstat >> nanoseconds) seconds += static_cast<double>(nanoseconds) / 1e9;
    }
    return seconds;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit moves, since raising the hard one would need privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The index is floor(p·n), clamped to the last element. With 10 sorted values, p=0.5 picks the
    // sixth and p=1 picks the largest.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace kestrel::bench
