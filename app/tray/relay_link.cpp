/*
 * Turns the relay's JSON control traffic into what the tray uses, whether the relay runs in this
 * process or behind a control socket. LocalRelayLink answers requests by calling the runtime's
 * command handler directly, and leaves events to a FaceFeed built from the runtime's parts.
 * SocketRelayLink keeps one connection open for the watch. A coroutine on the socket's executor
 * reads that connection line by line and hands each parsed event to the sink. Each request opens a
 * fresh connection, and the one that opened a pairing code is kept until the code ends.
 * relayStateFrom and activityRowFrom read the JSON leniently: missing or wrongly typed fields
 * become empty values, not errors.
 */
#include "app/tray/relay_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "app/common/iso_date.hpp"
#include "app/relay/control_commands.hpp"
#include "app/relay/control_protocol.hpp"
#include "app/relay/face_feed.hpp"
#include "app/relay/relay_runtime.hpp"
#include "protocol/json_value.hpp"

namespace kestrel {
namespace {

using Json = nlohmann::json;

// A missing key, or a value that is not a string, gives an empty string, so callers never throw on
// a malformed field.
std::string text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// True only for a boolean true; a missing key, the string "true" or a number all read as false.
bool flag(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Returns a shared null value for a non-object or a missing key, so calls can be chained and
// iterated without checks; a null walks as an empty range.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// Any answer with an "error" key is a refusal, whatever else it carries; the error's text becomes
// the exception message, empty when it is not a string.
Json answerOrThrow(Json answer) {
    if (answer.contains("error")) throw std::runtime_error(text(answer, "error"));
    return answer;
}

DeviceRow deviceRowFrom(const Json& device) {
    DeviceRow row;
    row.deviceID = text(device, "deviceID");
    row.displayName = text(device, "displayName");
    row.lastUsedAt = cli::parseIsoDate(text(device, "lastUsedAt"));
    row.held = flag(device, "held");
    // Only object entries count, and each gives its description, or an empty string when it has
    // none.
    for (const Json& evidence : member(device, "evidence")) {
        if (evidence.is_object()) row.evidence.push_back(text(evidence, "description"));
    }
    row.asksBeforeSigning = text(device, "approval") == "ask";
    // An absent or non-array "keys" leaves allowedKeys empty, which the panel shows as every key
    // of the agent; an array, even an empty one, lists the only keys allowed.
    if (const Json& keys = member(device, "keys"); keys.is_array()) {
        row.allowedKeys.emplace();
        for (const Json& key : keys) {
            if (key.is_string()) row.allowedKeys->push_back(key.get<std::string>());
        }
    }
    const Json& available = member(device, "available");
    // An unsaved revoke wins over an unreadable key; a missing "available" counts as available,
    // and only an explicit false marks the row.
    if (flag(device, "revokeNotSaved")) {
        row.unavailable = text(device, "reason") + ": refused until the relay stops";
    } else if (available.is_boolean() && !available.get<bool>()) {
        row.unavailable = "its key cannot be read: " + text(device, "reason");
    }
    return row;
}

// How the last pairing window ended, in one line: the device that paired (until it is revoked),
// or why none did.
std::string pairingLine(const Json& last) {
    if (!last.is_object()) return "";
    const std::string result = text(last, "result");
    if (result == "failed") return text(last, "message");
    // Results other than "failed" and "paired", and a paired device revoked since, show no line.
    if (result != "paired" || flag(last, "revoked")) return "";
    const std::string name = "\u201C" + text(last, "displayName") + "\u201D";
    return flag(last, "held") ? name + " paired, and is held: see why below before you allow it."
                              : name + " paired.";
}

// "kestrel-relay serve, pid 4242": the program and its subcommand, from the command line.
std::string processName(std::optional<pid_t> pid) {
    if (!pid) return "";
    // cmdline holds the arguments, each ended by a NUL byte; a file that cannot be read gives an
    // empty line and just "pid N".
    std::ifstream file("/proc/" + std::to_string(*pid) + "/cmdline", std::ios::binary);
    const std::string line{std::istreambuf_iterator<char>(file), {}};
    std::vector<std::string> words;
    for (std::size_t start = 0; start < line.size();) {
        // The last word may lack its NUL, so npos is clamped to the end. For
        // "/usr/bin/kestrel-relay\0serve\0" the words are the path and "serve"; the trailing NUL
        // moves start to the size and ends the loop without an empty word.
        const std::size_t end = std::min(line.find('\0', start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    std::string name = words.empty() ? "" : std::filesystem::path(words[0]).filename().string();
    // The second word is kept only when it looks like a subcommand, not an option such as
    // "--verbose".
    if (words.size() > 1 && !words[1].empty() && words[1].front() != '-') name += " " + words[1];
    return (name.empty() ? "" : name + ", ") + "pid " + std::to_string(*pid);
}

// The local time of an ISO date, as the activity list shows it.
std::string localTime(const std::string& iso) {
    const std::optional<Date> date = cli::parseIsoDate(iso);
    // An unparseable date is shown as received.
    if (!date) return iso;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
    std::tm local{};
    localtime_r(&seconds, &local);
    char shown[32];
    // The 19-character result fits the 32-byte buffer.
    std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &local);
    return shown;
}

}  // namespace

// The link owns the feed, so destroying the link ends the feed.
LocalRelayLink::LocalRelayLink(asio::any_io_executor executor, RelayRuntime& runtime,
                               EventSink sink)
    : runtime_(runtime),
      feed_(std::make_unique<control::FaceFeed>(std::move(executor), runtime.controller(),
                                                runtime.commands(), runtime.faces(),
                                                std::move(sink), true)) {}

LocalRelayLink::~LocalRelayLink() = default;

// Answered synchronously, on this thread, by the runtime's command handler.
Json LocalRelayLink::request(const Json& request) {
    return answerOrThrow(runtime_.commands().handle(request));
}

std::unique_ptr<SocketRelayLink> SocketRelayLink::watch(asio::io_context& io,
                                                        std::string controlSocket, EventSink sink,
                                                        std::function<void()> closed) {
    // This connection carries only the watch; requests open their own.
    auto client = control::ControlClient::connect(controlSocket);
    if (!client) return nullptr;
    std::unique_ptr<SocketRelayLink> link(
        new SocketRelayLink(io, std::move(controlSocket), std::move(sink), std::move(closed)));
    // Named from the peer process the client reports, before the socket is handed off.
    link->process_ = processName(client->peerProcess());
    client->send({{"command", "watch"}, {"panel", true}});
    // The connection's socket leaves the client and is adopted by watch_, so the io_context reads
    // it asynchronously from now on.
    link->watch_.assign(asio::local::stream_protocol(), std::move(*client).takeSocket().release());
    // Reading starts before the link is returned, but events reach the sink only while the
    // io_context runs.
    link->readEvents();
    return link;
}

SocketRelayLink::SocketRelayLink(asio::io_context& io, std::string controlSocket, EventSink sink,
                                 std::function<void()> closed)
    : controlSocket_(std::move(controlSocket)),
      sink_(std::move(sink)),
      closed_(std::move(closed)),
      watch_(io) {}

// The flag is cleared first, so a pending read or a sink call under way sees that the link is
// gone. Closing the socket cancels the pending read, whose completion then returns without
// touching members or calling closed.
SocketRelayLink::~SocketRelayLink() {
    *alive_ = false;
    std::error_code ignored;
    watch_.close(ignored);
}

void SocketRelayLink::readEvents() {
    asio::co_spawn(
        watch_.get_executor(),
        [this, alive = alive_]() -> asio::awaitable<void> {
            // The buffer will not grow past maxLineLength, so a longer line fails the read and
            // ends the watch as a closed socket does.
            asio::streambuf buffer(control::maxLineLength);
            for (;;) {
                std::error_code error;
                const std::size_t length = co_await asio::async_read_until(
                    watch_, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
                // Checked before any member is used, because the link may have been destroyed
                // while the read waited.
                if (!*alive) co_return;
                if (error) break;
                // length counts up to and including the newline; bytes read past it stay in the
                // buffer for the next line.
                const std::string line(
                    asio::buffers_begin(buffer.data()),
                    asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
                buffer.consume(length);
                Json event;
                try {
                    event = json::parseObject(asBytes(line));
                } catch (const std::exception&) {
                    break;  // not the relay's protocol: stop following it
                }
                // A code opened here ends with its window; its connection can go then.
                if (text(event, "event") == "state" &&
                    member(member(event, "status"), "pairing").is_null())
                    pairing_.reset();
                sink_(event);
                if (!*alive) co_return;  // the sink let go of this link
            }
            // Reached only on a read error or a line that is not JSON, never after destruction,
            // since those paths return first.
            closed_();
        },
        asio::detached);
}

// Each request gets its own connection, which closes when client goes out of scope unless it
// opened a pairing code.
Json SocketRelayLink::request(const Json& request) {
    auto client = control::ControlClient::connect(controlSocket_);
    if (!client) throw std::runtime_error("the relay at " + controlSocket_ + " has stopped");
    // A refusal throws here, before pairing_ is touched, so a refused pair leaves any earlier
    // code's connection held.
    Json answer = answerOrThrow(control::request(*client, request, answerTime));
    // A code opened before is replaced by the relay, which tells its end there.
    if (text(request, "command") == "pair") pairing_ = std::move(client);
    // Dropping the held connection closes it.
    if (text(request, "command") == "cancel-pairing") pairing_.reset();
    return answer;
}

RelayState relayStateFrom(const Json& state) {
    const Json& status = member(state, "status");
    const Json& settings = member(state, "settings");
    RelayState result;
    result.isRunning = flag(status, "running");
    result.relayName = text(status, "relayName");
    result.advertising = text(member(status, "advertising"), "description");
    // The pairing fields are set only for an object; a null or missing pairing leaves pairingCode
    // empty, which is the panel's sign that no window is open.
    if (const Json& pairing = member(status, "pairing"); pairing.is_object()) {
        result.pairingCode = text(pairing, "code");
        result.pairingForComputer = text(pairing, "kind") == "computer";
        result.pairingExpiresAt = cli::parseIsoDate(text(pairing, "expiresAt"));
    }
    // The last pairing's outcome is shown only while no code is open.
    if (!result.pairingCode) result.pairingMessage = pairingLine(member(status, "lastPairing"));
    for (const Json& warning : member(status, "warnings")) {
        if (warning.is_string()) result.warnings.push_back(warning.get<std::string>());
    }
    for (const Json& device : member(state, "devices")) {
        if (device.is_object()) result.devices.push_back(deviceRowFrom(device));
    }
    // Only an unsigned number is taken; anything else leaves connections at its default.
    if (const Json& connections = member(status, "connections"); connections.is_number_unsigned())
        result.connections = connections.get<std::size_t>();
    const std::string inUse = text(member(status, "agent"), "inUse");
    // An empty inUse leaves agentSocket empty, which the panel shows as not found.
    if (!inUse.empty()) result.agentSocket = inUse;
    result.socketOverride = text(settings, "socket-override");
    result.hideDockIcon = flag(settings, "hide-dock-icon");
    result.launchAtLogin = flag(settings, "launch-at-login");
    return result;
}

// For kind "sign" with detail "laptop key", and result "refused" with reason "timeout", the row
// reads "sign: laptop key" and "refused (timeout)"; an empty detail or reason adds nothing.
std::vector<std::string> activityRowFrom(const Json& entry) {
    std::string request = text(entry, "kind");
    if (!text(entry, "detail").empty()) request += ": " + text(entry, "detail");
    std::string result = text(entry, "result");
    if (!text(entry, "reason").empty()) result += " (" + text(entry, "reason") + ")";
    return {localTime(text(entry, "at")), text(entry, "deviceName"), request, result};
}

}  // namespace kestrel
