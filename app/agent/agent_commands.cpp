#include "app/agent/agent_commands.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/agent/agent_server.hpp"
#include "app/agent/paired_relays.hpp"
#include "app/agent/relay_connection.hpp"
#include "app/agent/relay_locator.hpp"
#include "app/common/arguments.hpp"
#include "app/common/iso_date.hpp"
#include "platform/avahi_service_browser.hpp"
#include "platform/host_name.hpp"
#include "platform/paths.hpp"
#include "platform/socket_peer.hpp"
#include "protocol/cpace_pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/secure_channel.hpp"
#include "protocol/service_type.hpp"

namespace kestrel::agent {
namespace {

using cli::Arguments;
using cli::UsageError;

void runToCompletion(asio::io_context& io, asio::awaitable<void> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    done.get();
}

std::string readCode(const Arguments& arguments) {
    if (auto code = arguments.value("code")) return *code;
    if (::isatty(STDIN_FILENO)) std::cerr << "Code shown by the relay: " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line))
        throw UsageError("no code given (--code CODE, or type it at the prompt)");
    return line;
}

// The line that replaces a failure of pairing, by how far it got.
std::string pairingFailure(RelayStep step, const std::exception_ptr& failure,
                           const std::string& address, PairingExchange exchange) {
    std::error_code code;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        code = error.code();
    } catch (...) {
        // No error code to tell the step's usual failures apart: the general line below.
    }
    const bool closed = code == RelayIOError::closed || code == asio::error::connection_reset ||
                        code == asio::error::broken_pipe;
    if (step == RelayStep::handshake && code == SecureChannelError::confirmRejected) {
        return "the relay did not accept this code; check it and try again (or open a new one "
               "with `kestrel-relay pair --computer`)";
    }
    if (step == RelayStep::handshake && code == CPacePairingError::plainServerHello) {
        return "the relay at " + address +
               " is older than this kestrel-agent: it pairs only in the old way, whose exchange "
               "anyone on the network can search for the code; update the relay, or open a phone's "
               "code there (`kestrel-relay pair`) and pair with --legacy-pairing if you accept "
               "that risk";
    }
    if (step == RelayStep::handshake && closed && exchange == PairingExchange::legacy) {
        return "the relay at " + address +
               " closed the connection: no phone's code is open there (`kestrel-relay pair`), or "
               "another device is using it";
    }
    if (step == RelayStep::handshake && closed) {
        return "the relay at " + address +
               " closed the connection: no code for a computer is open there (run "
               "`kestrel-relay pair --computer` on the relay), or another device is using it";
    }
    // Neither a relay share of this pairing nor an older relay's server hello (handled above):
    // say what came, not that the relay is old.
    if (step == RelayStep::handshake) {
        try {
            std::rethrow_exception(failure);
        } catch (const CPacePairing::MalformedRelayAnswer& answer) {
            return "the relay at " + address + " answered the pairing with " +
                   std::to_string(answer.length()) +
                   " bytes that are not a CPace share of this pairing (" + code.message() +
                   "); it may not be a kestrel-relay, or a faulty one";
        } catch (...) {
            // Any other failure of the step: below.
        }
    }
    if (step == RelayStep::handshake && code == RelayIOError::oversized) {
        return "the relay at " + address +
               " sent an empty or oversized frame in the pairing; it may not be a kestrel-relay, "
               "or a faulty one";
    }
    return "the relay at " + address + describeRelayFailure(step, failure);
}

std::string defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string directory = runtime != nullptr && runtime[0] == '/'
                                      ? std::string(runtime) + "/kestrel-agent"
                                      : "/tmp/kestrel-agent-" + std::to_string(::getuid());
    ensurePrivateDirectory(directory);
    return directory + "/agent.sock";
}

// What eval "$(kestrel-agent serve)" runs, in the form ssh-agent -s prints. KESTREL_AGENT_SOCK
// keeps the socket for `serve -k`, whatever becomes of SSH_AUTH_SOCK (another agent, a terminal
// multiplexer that updates it on attach), and from any directory.
void printShellLines(const std::string& path, pid_t pid, const std::string& relayName) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    std::cout << "SSH_AUTH_SOCK=" << shellWord(path) << "; export SSH_AUTH_SOCK;\n"
              << "KESTREL_AGENT_SOCK=" << shellWord(absolute.empty() ? path : absolute.string())
              << "; export KESTREL_AGENT_SOCK;\n"
              << "KESTREL_AGENT_PID=" << pid << "; export KESTREL_AGENT_PID;\n"
              << "echo "
              << shellWord("Agent pid " + std::to_string(pid) + ", relay \u201C" + relayName +
                           "\u201D")
              << ";" << std::endl;
}

// Without -D the agent goes to the background, as ssh-agent does, and only there starts to
// listen: the kernel tells whoever connects to a socket which process called listen() on it, and
// a relay whose agent socket leads back to it through this program recognises the loop by that
// process, which must therefore be the one that keeps running. The parent waits until the
// socket listens (or until the child says why it cannot), prints the lines for eval and exits.
// Standard error stays, for the lines that say why a request failed. Returns in the child only.
void listenInBackground(AgentServer& server, asio::io_context& io, const std::string& path,
                        const std::string& relayName) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    io.notify_fork(asio::io_context::fork_prepare);
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child > 0) {
        ::close(ready[1]);
        std::string said;
        char buffer[512];
        for (ssize_t got; (got = ::read(ready[0], buffer, sizeof buffer)) != 0;) {
            if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
            if (got < 0 && errno != EINTR) break;
        }
        if (said == "+") {
            printShellLines(path, child, relayName);
            std::_Exit(0);
        }
        ::waitpid(child, nullptr, 0);
        throw std::runtime_error(said.size() > 1 ? said.substr(1)
                                                 : "the agent ended before its socket listened");
    }
    io.notify_fork(asio::io_context::fork_child);
    ::close(ready[0]);
    ::setsid();
    const auto tell = [&](const std::string& message) {
        for (std::size_t sent = 0; sent < message.size();) {
            const ssize_t wrote = ::write(ready[1], message.data() + sent, message.size() - sent);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        ::close(ready[1]);
    };
    try {
        server.start(path);
    } catch (const std::exception& error) {
        tell("-" + std::string(error.what()));
        std::_Exit(1);
    }
    tell("+");
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

using cli::isoDate;

// Long enough for the daemon to ask the network once and hear the answers.
constexpr std::chrono::seconds browseLimit{3};

// The relay to pair with, found by DNS-SD: the one named, the only one, or the one the user
// picks at the terminal.
DiscoveredService chooseRelay(const std::optional<std::string>& wantedName) {
    std::vector<DiscoveredService> found;
    try {
        found = browseServices(std::string(relayBonjourServiceType), browseLimit);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) +
                                 "; give the relay's address with --relay HOST:PORT");
    }
    if (found.empty()) {
        throw std::runtime_error(
            "no relay found on the local network (is `kestrel-relay serve` running there, and "
            "avahi-daemon on both computers?); give its address with --relay HOST:PORT");
    }
    std::cerr << "Relays on the local network:\n";
    for (std::size_t index = 0; index < found.size(); ++index)
        std::cerr << "  " << index + 1 << ". " << describeService(found[index]) << "\n";
    if (wantedName) {
        for (const DiscoveredService& service : found)
            if (service.name == *wantedName) return service;
        std::string names;
        for (const DiscoveredService& service : found)
            names += (names.empty() ? "" : ", ") + ("\u201C" + service.name + "\u201D");
        throw std::runtime_error("no relay named \u201C" + *wantedName + "\u201D; found " + names);
    }
    if (found.size() == 1) return found.front();
    if (!::isatty(STDIN_FILENO)) {
        throw UsageError("several relays found; choose one with --relay-name NAME");
    }
    std::cerr << "Pair with which one (1-" << found.size() << ")? " << std::flush;
    std::string line;
    std::size_t choice = 0;
    if (std::getline(std::cin, line)) {
        try {
            choice = std::stoul(line);
        } catch (const std::exception&) {
            // Not a number: choice stays 0, which no relay has, and is refused below.
        }
    }
    if (choice < 1 || choice > found.size()) throw UsageError("no relay chosen");
    return found[choice - 1];
}

// The addresses of every relay advertised under the name, for RelayLocator to try.
std::vector<std::string> advertisedAddresses(const std::string& relayName) {
    std::vector<DiscoveredService> services;
    try {
        services = servicesNamed(std::string(relayBonjourServiceType), relayName, browseLimit);
    } catch (const std::runtime_error& error) {
        // Without DNS-SD the user is the only one who can tell where the relay went.
        throw std::runtime_error(std::string(error.what()) +
                                 " (if the relay has moved, give its address with `kestrel-agent "
                                 "set-address " +
                                 shellWord(relayName) + " HOST[:PORT]`)");
    }
    std::vector<std::string> addresses;
    for (const DiscoveredService& service : services) addresses.push_back(serviceAddress(service));
    return addresses;
}

}  // namespace

std::string pairingCodeDigits(const std::string& typed) {
    std::string digits;
    for (const char c : typed) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c != ' ' && c != '-' && c != '\t' && c != '\r') {
            digits.clear();
            break;
        }
    }
    if (digits.size() != Pairing::computerCodeLength && digits.size() != Pairing::phoneCodeLength) {
        throw UsageError(
            "the code is the eight digits `kestrel-relay pair --computer` shows (spaces and "
            "hyphens allowed)");
    }
    return digits;
}

PairingExchange pairingExchangeFor(const std::string& digits, bool legacyPairing) {
    if (digits.size() == Pairing::computerCodeLength) {
        if (legacyPairing) {
            throw UsageError(
                "--legacy-pairing takes a phone's six-digit code; an eight-digit code is a "
                "computer's and pairs only through kestrel-agent's exchange: leave out "
                "--legacy-pairing");
        }
        return PairingExchange::cpace;
    }
    if (!legacyPairing) {
        throw UsageError(
            "six digits are a phone's code, which the relay accepts only in the phone's "
            "exchange: a man in the middle could search it for the code and pair in this "
            "computer's place; on the relay, open a code for a computer with `kestrel-relay pair "
            "--computer` (eight digits), or add --legacy-pairing to accept that risk");
    }
    return PairingExchange::legacy;
}

std::string defaultDeviceName(const std::string& hostName) {
    return "kestrel-agent on " + hostName;
}

std::string relayAddressFor(const std::string& typed, const std::string& stored) {
    const bool hostOnly =
        typed.find(':') == std::string::npos || (typed.starts_with('[') && typed.ends_with(']'));
    const std::string address = hostOnly && !typed.empty()
                                    ? typed + ":" + std::to_string(parseRelayAddress(stored).port)
                                    : typed;
    try {
        parseRelayAddress(address);
    } catch (const UsageError&) {
        throw UsageError(
            "the address must be HOST or HOST:PORT (e.g. 192.168.1.20, 192.168.1.20:4000 or "
            "[fe80::1]:4000), not \u201C" +
            typed + "\u201D");
    }
    return address;
}

std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

std::string describe(const PairedRelay& relay) {
    return "relay \u201C" + relay.relayName + "\u201D at " + relay.address + " (device " +
           relay.deviceID.uuidString() + ")";
}

// Whether an earlier pairing with the same relay may be replaced: --replace says yes; at a
// terminal the user is asked; otherwise a new pairing would be made blind, so it is refused
// before the code is used.
bool mayReplace(const PairedRelay& earlier, bool replaceGiven) {
    if (replaceGiven) return true;
    if (!::isatty(STDIN_FILENO)) {
        throw UsageError("this computer is already paired with " + describe(earlier) +
                         "; add --replace to pair again");
    }
    std::cerr << "This computer is already paired with " << describe(earlier)
              << ".\nPair again and replace that pairing? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int runPair(const std::vector<std::string>& words) {
    const Arguments arguments(words, {{"relay", true},
                                      {"relay-name", true},
                                      {"name", true},
                                      {"code", true},
                                      {"replace", false},
                                      {"legacy-pairing", false}});
    arguments.expectPositional(0, "");
    if (arguments.has("relay") && arguments.has("relay-name"))
        throw UsageError("give either --relay HOST:PORT or --relay-name NAME");
    const std::string name =
        arguments.value("name").value_or(defaultDeviceName(localizedHostName()));
    if (name.empty()) throw UsageError("--name must not be empty");
    std::optional<std::string> relayText = arguments.value("relay");
    std::optional<std::string> advertisedName;
    if (relayText) {
        parseRelayAddress(*relayText);  // a mistyped address fails before anything else
    } else {
        const DiscoveredService service = chooseRelay(arguments.value("relay-name"));
        relayText = serviceAddress(service);
        advertisedName = service.name;
    }
    const RelayAddress address = parseRelayAddress(*relayText);

    // The same relay is the same address, or the same name: DNS-SD keeps names unique on a
    // network, so a relay that restarted on another port keeps its name.
    PairedRelays relays;
    const std::vector<PairedRelay> known = relays.list();
    std::vector<UUID> replaced;
    const auto considerReplacing = [&](const std::string& relayName) {
        for (const PairedRelay& earlier : known) {
            const bool same = earlier.address == *relayText || earlier.relayName == relayName;
            if (!same ||
                std::find(replaced.begin(), replaced.end(), earlier.deviceID) != replaced.end()) {
                continue;
            }
            if (!mayReplace(earlier, arguments.has("replace")))
                throw std::runtime_error("not paired again; the earlier pairing stays");
            replaced.push_back(earlier.deviceID);
        }
    };
    considerReplacing(advertisedName.value_or(std::string()));
    const std::string code = pairingCodeDigits(readCode(arguments));
    const PairingExchange exchange = pairingExchangeFor(code, arguments.has("legacy-pairing"));
    if (exchange == PairingExchange::legacy) {
        std::cerr << "kestrel-agent: warning: --legacy-pairing uses the old exchange: anyone who "
                     "sees it on the network can search its answer for the code offline in "
                     "about a second\n";
    }

    asio::io_context io;
    std::optional<PairingGrant> grant;
    RelayStep step = RelayStep::connecting;
    try {
        runToCompletion(
            io, withDeadline(pairWith(address, code, name, exchange, grant, step), handshakeLimit));
    } catch (...) {
        throw std::runtime_error(
            pairingFailure(step, std::current_exception(), *relayText, exchange));
    }
    // Given by address, the relay's name is known only now. The relay has already stored the
    // new device, so a refusal here keeps both pairings rather than lose the new one.
    try {
        considerReplacing(grant->relayName);
    } catch (const std::runtime_error&) {
        std::cerr << "kestrel-agent: kept the earlier pairing too; name the relay by device ID "
                     "(see kestrel-agent list)\n";
    }
    relays.add({grant->relayName, *relayText, grant->deviceID, std::chrono::system_clock::now()},
               grant->pskData, replaced);
    std::cout << "Paired with relay \u201C" << grant->relayName << "\u201D as device "
              << grant->deviceID.uuidString() << "." << std::endl;
    for (const UUID& old : replaced) {
        std::cout << "The earlier pairing (device " << old.uuidString()
                  << ") is gone from this computer; the relay lists that device until "
                     "`kestrel-relay revoke "
                  << old.uuidString() << "` is run there." << std::endl;
    }
    return 0;
}

namespace {

// The process as /proc/PID/stat tells it: the name it runs under and whether it still runs (a
// zombie has ended, waiting only for its parent to read its status).
struct ProcessState {
    std::string name;
    bool running = false;
};

std::optional<ProcessState> processState(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return std::nullopt;
    const char state = stat[close + 2];
    return ProcessState{stat.substr(open + 1, close - open - 1), state != 'Z' && state != 'X'};
}

// The user a process runs for: its real uid, the first of the "Uid:" line in /proc/PID/status
// (the effective one can be switched back and forth by a set-uid program). None once it has gone.
std::optional<uid_t> processRealUser(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        long long real = -1;
        if (fields >> real && real >= 0) return static_cast<uid_t>(real);
        return std::nullopt;
    }
    return std::nullopt;
}

// The words a process was started with, from /proc/PID/cmdline.
std::vector<std::string> processArguments(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    return words;
}

// The process that listens at a socket path, as the kernel recorded it when listen() was called;
// none when nothing answers there.
std::optional<pid_t> listenerAt(const std::string& path) {
    try {
        asio::io_context io;
        asio::local::stream_protocol::socket probe(io);
        std::error_code error;
        probe.connect(asio::local::stream_protocol::endpoint(path), error);
        if (error) return std::nullopt;
        const std::optional<SocketPeer> peer = socketPeer(probe.native_handle());
        if (!peer) return std::nullopt;
        return peer->pid;
    } catch (const std::exception&) {
        return std::nullopt;  // a path too long for a socket: nothing can listen there
    }
}

// A handle on the process itself rather than on its number, so that a number reused after the
// checks below cannot be signalled: closed when dropped. Where the kernel has no pidfd_open,
// the number is signalled.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~ProcessHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool terminate() const {
#ifdef SYS_pidfd_send_signal
        if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, SIGTERM, nullptr, 0) == 0;
#endif
        return ::kill(pid_, SIGTERM) == 0;
    }

private:
    pid_t pid_;
    int fd_ = -1;
};

// Why the process at pid is not the agent that this shell's eval "$(kestrel-agent serve)"
// started, or none when it is: this user's running `kestrel-agent serve`, and, when the shell
// has KESTREL_AGENT_SOCK, the process listening there. The number may be stale and reused, and
// root may run this: the name alone would let it stop another user's kestrel-agent, or this
// user's agent of another shell.
std::optional<std::string> notThisShellsAgent(pid_t pid) {
    const std::optional<ProcessState> state = processState(pid);
    if (!state || !state->running || state->name != "kestrel-agent")
        return "is not a running kestrel-agent";
    const std::optional<uid_t> owner = processRealUser(pid);
    if (!owner) return "is not a running kestrel-agent";
    if (*owner != ::getuid()) {
        return "is a kestrel-agent of another user (uid " + std::to_string(*owner) +
               ", not yours, uid " + std::to_string(::getuid()) + ")";
    }
    const std::vector<std::string> words = processArguments(pid);
    if (words.size() < 2 || words[1] != "serve" ||
        std::find_if(words.begin() + 2, words.end(), [](const std::string& word) {
            return word == "-k" || word == "--kill";
        }) != words.end()) {
        return "is a kestrel-agent, but not `kestrel-agent serve`";
    }
    const char* socket = std::getenv("KESTREL_AGENT_SOCK");
    if (socket == nullptr || *socket == '\0') return std::nullopt;  // set by older versions
    const std::optional<pid_t> listener = listenerAt(socket);
    if (!listener) {
        return "is not the agent at " + shellWord(socket) +
               " (KESTREL_AGENT_SOCK): nothing listens there";
    }
    if (*listener != pid) {
        return "is not the agent at " + shellWord(socket) + " (KESTREL_AGENT_SOCK): process " +
               std::to_string(*listener) + " listens there";
    }
    return std::nullopt;
}

}  // namespace

// What eval "$(kestrel-agent serve -k)" runs: the agent named by KESTREL_AGENT_PID is stopped
// (it removes its socket as it goes) and the variables serve set leave the shell, as ssh-agent -k
// does. Only this shell's agent is stopped (see notThisShellsAgent).
int stopServing() {
    const char* text = std::getenv("KESTREL_AGENT_PID");
    if (text == nullptr || *text == '\0') {
        throw std::runtime_error(
            "KESTREL_AGENT_PID is not set, so no kestrel-agent is known to this shell (eval "
            "\"$(kestrel-agent serve)\" sets it)");
    }
    const std::string_view digits(text);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 1)
        throw std::runtime_error("KESTREL_AGENT_PID is not a process number: " + shellWord(text));
    // Taken before the checks, so that what is stopped is what was checked.
    const ProcessHandle process(pid);
    if (const std::optional<std::string> why = notThisShellsAgent(pid)) {
        throw std::runtime_error("process " + std::to_string(pid) + " (KESTREL_AGENT_PID) " + *why +
                                 "; nothing was stopped");
    }
    if (!process.terminate()) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot stop kestrel-agent " + std::to_string(pid));
    }
    // Waiting until it has gone means its socket is gone too when the shell goes on.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const std::optional<ProcessState> now = processState(pid);
        if (!now || !now->running) break;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("kestrel-agent " + std::to_string(pid) +
                                     " was asked to stop but still runs after 5 s");
        }
        std::this_thread::sleep_for(20ms);
    }
    std::cout << "unset SSH_AUTH_SOCK;\nunset KESTREL_AGENT_SOCK;\nunset KESTREL_AGENT_PID;\necho "
                 "Agent pid "
              << pid << " stopped;" << std::endl;
    return 0;
}

int runServe(const std::vector<std::string>& words) {
    const Arguments arguments(
        words,
        {{"socket", true}, {"relay", true}, {"foreground", false, 'D'}, {"kill", false, 'k'}});
    arguments.expectPositional(0, "");
    if (arguments.has("kill")) {
        if (words.size() != 1)
            throw UsageError("-k stops the running kestrel-agent and takes no other option");
        return stopServing();
    }
    const bool foreground = arguments.has("foreground");
    PairedRelays relays;
    const PairedRelay relay = relays.find(arguments.value("relay"));
    SymmetricKey key = relays.key(relay.deviceID);
    const std::string path = arguments.value("socket").value_or(defaultSocketPath());

    asio::io_context io;
    RelayLocator locator(
        relay, std::move(key), localizedHostName(), advertisedAddresses,
        [&relays](const UUID& deviceID, const std::string& address) {
            relays.updateAddress(deviceID, address);
        },
        std::cerr);
    // `kestrel-agent pair --replace` while this runs: the new pairing is used from the next
    // request, rather than the old identity until the relay revokes it. The list is read again
    // only once its file has changed, since this runs before every request.
    locator.followPairing([&relays, seen = relays.version()](const PairedRelay& current) mutable
                          -> std::optional<RelayLocator::Pairing> {
        const std::optional<PairedRelays::Version> now = relays.version();
        if (now == seen) return std::nullopt;
        seen = now;
        std::optional<PairedRelay> next = relays.successor(current);
        if (!next || next->deviceID == current.deviceID) return std::nullopt;
        SymmetricKey nextKey = relays.key(next->deviceID);
        return RelayLocator::Pairing{std::move(*next), std::move(nextKey)};
    });
    AgentServer server(io.get_executor(), std::move(locator), std::cerr);
    if (foreground) {
        server.start(path);
        printShellLines(path, ::getpid(), relay.relayName);
    } else {
        listenInBackground(server, io, path, relay.relayName);
    }
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&](std::error_code, int) {
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}

int runList(const std::vector<std::string>& words) {
    const Arguments arguments(words, {{"json", false}});
    arguments.expectPositional(0, "");
    const auto relays = PairedRelays().list();
    if (arguments.has("json")) {
        nlohmann::json array = nlohmann::json::array();
        for (const PairedRelay& relay : relays) {
            array.push_back({{"relayName", relay.relayName},
                             {"address", relay.address},
                             {"deviceID", relay.deviceID.uuidString()},
                             {"pairedAt", isoDate(relay.pairedAt)}});
        }
        std::cout << array.dump() << std::endl;
        return 0;
    }
    for (const PairedRelay& relay : relays) {
        std::cout << "\u201C" << relay.relayName << "\u201D at " << relay.address
                  << "\n  device ID " << relay.deviceID.uuidString() << ", paired "
                  << isoDate(relay.pairedAt) << "\n";
    }
    if (relays.empty()) std::cout << "No relay is paired (kestrel-agent pair).\n";
    std::cout << std::flush;
    return 0;
}

int runSetAddress(const std::vector<std::string>& words) {
    const Arguments arguments(words, {{"no-check", false}});
    arguments.expectPositional(2, "the relay (its name or device ID) and its address HOST[:PORT]");
    PairedRelays relays;
    PairedRelay relay = relays.find(arguments.positional()[0]);
    const std::string address = relayAddressFor(arguments.positional()[1], relay.address);
    if (!arguments.has("no-check")) {
        // As for an address found by name: only a relay that holds this device's key proves
        // that the address is the relay's, and an address stored unchecked would send this
        // device's requests to whoever listens there until the relay is found again.
        PairedRelay candidate = relay;
        candidate.address = address;
        asio::io_context io;
        std::optional<RelayClient> connection;
        RelayStep step = RelayStep::connecting;
        try {
            runToCompletion(io, withDeadline(openPaired(candidate, relays.key(relay.deviceID),
                                                        defaultDeviceName(localizedHostName()),
                                                        connection, step),
                                             handshakeLimit));
        } catch (...) {
            throw std::runtime_error("relay \u201C" + relay.relayName + "\u201D at " + address +
                                     describeRelayFailure(step, std::current_exception()) +
                                     "; the address stays " + relay.address +
                                     " (--no-check stores it without this check)");
        }
    }
    relays.updateAddress(relay.deviceID, address);
    std::cout << "Relay \u201C" << relay.relayName << "\u201D is at " << address
              << (arguments.has("no-check") ? " (not checked)" : "") << " from now on."
              << std::endl;
    return 0;
}

int runForget(const std::vector<std::string>& words) {
    const Arguments arguments(words, {});
    arguments.expectPositional(1, "the relay to forget (its name or device ID)");
    PairedRelays relays;
    const PairedRelay relay = relays.find(arguments.positional()[0]);
    relays.remove(relay.deviceID);
    std::cout << "Forgot relay \u201C" << relay.relayName << "\u201D. It still lists this device "
              << "until `kestrel-relay revoke " << relay.deviceID.uuidString() << "` is run there."
              << std::endl;
    return 0;
}

}  // namespace kestrel::agent
