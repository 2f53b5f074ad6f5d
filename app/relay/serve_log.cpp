/*
 * Writes the log of a running relay. Each call to write prints one line on standard error,
 * prefixed with the local time. When JSON mode is on, it also prints the same event to standard
 * output as a JSON object carrying "time" and "event". The started, note, warning and stopped
 * methods write directly. event passes a RelayEvent through std::visit to EventWriter, which has
 * one overload per alternative. Refusals go through refused, which counts them per kind in
 * refusals_ and starts the shared one-minute timer. Once that minute fills up, further refusals
 * are only counted. summarize writes those counts and resets the windows, either when the timer
 * fires or inside stopped.
 */
#include "app/relay/serve_log.hpp"

#include <chrono>
#include <ctime>
#include <iostream>
#include <variant>

#include "app/relay/control_protocol.hpp"
#include "app/relay/relay_runtime.hpp"
#include "app/relay/secret_store_choice.hpp"
#include "platform/secret_store.hpp"

namespace kestrel::cli {
namespace {

using Json = nlohmann::json;

// Local time, for a person reading the log: "2026-12-11 14:05:09", and for machines the same
// moment with its offset, "2026-12-11T14:05:09+01:00".
struct Stamp {
    std::string text;
    std::string iso;
};

// Both forms come from the single localtime_r breakdown, so the readable text and the ISO string
// always name the same second, even across a change of offset.
Stamp at(std::time_t seconds) {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    char iso[40];
    char offset[8];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(offset, sizeof offset, "%z", &local);  // +0100
    const std::string zone(offset);
    // strftime's %z gives a sign, two hour digits and two minute digits. The first three
    // characters and the rest are joined with a colon: "-0530" becomes "-05:30".
    return {text, std::string(iso) + zone.substr(0, 3) + ":" + zone.substr(3)};
}

Stamp now() { return at(std::time(nullptr)); }

std::string prefixAt(const Stamp& stamp) { return stamp.text + " kestrel-relay: "; }

// Wraps the name in curly double quotes (U+201C, U+201D), so a relay or device name containing
// spaces reads as one unit inside a log line.
std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

Json deviceFields(const DeviceMetadata& device) {
    return {{"deviceID", device.deviceID.uuidString()}, {"displayName", device.displayName}};
}

// null for a key the relay cannot read.
Json fingerprintJson(const std::string& fingerprint) {
    return fingerprint.empty() ? Json(nullptr) : Json(fingerprint);
}

// This is the readable form used by the approved, revoked and paired lines: the quoted display
// name, then the device UUID in parentheses.
std::string named(const DeviceMetadata& device) {
    return quoted(device.displayName) + " (" + device.deviceID.uuidString() + ")";
}

// The agent socket in use and where it was found.
std::string agentLine(const RelayController& controller, const std::optional<std::string>& path) {
    // With no socket in use, the line gives a hint that names the config command. Otherwise the
    // path is looked up among the controller's candidates (the custom path included) so its label
    // can be appended. A path that matches no candidate is shown bare.
    if (!path)
        return "none found (start an agent, or: kestrel-relay config set socket-override PATH)";
    for (const AgentSocketCandidate& candidate :
         controller.agentSockets().socketCandidates(controller.customSocketPath())) {
        if (candidate.path == *path) return candidate.path + " (" + candidate.label + ")";
    }
    return *path;
}

}  // namespace

// json_ is fixed for the life of the log. The minute timer is built on the given executor, which
// is where its wait handler and therefore summarize run.
ServeLog::ServeLog(asio::any_io_executor executor, bool json)
    : json_(json), minute_(std::move(executor)) {}

// Reads the clock on each call, so a line built by another caller carries its own time in the same
// format as write's lines.
std::string ServeLog::linePrefix() { return prefixAt(now()); }

void ServeLog::write(const std::string& kind, Json fields, const std::string& line) {
    // One stamp is used for both outputs, so the standard-error line and the JSON line carry the
    // same moment. "time" and "event" are set after the caller's fields and overwrite any field of
    // the same name. std::endl flushes each line, so a journal or a pipe receives it at once.
    const Stamp stamp = now();
    std::cerr << prefixAt(stamp) << line << std::endl;
    if (!json_) return;
    fields["time"] = stamp.iso;
    fields["event"] = kind;
    std::cout << fields.dump() << std::endl;
}

void ServeLog::started(RelayRuntime& runtime) {
    const RelayController& controller = runtime.controller();
    const std::optional<std::string> agent = runtime.agentSocket();
    // The readable line uses the store's name from storeName, while the JSON field takes the kind
    // value itself. Dereferencing port() assumes the controller already has its port when started
    // is called.
    const std::string store = storeName(runtime.controller().secretStore().kind());
    write("started",
          {{"port", *controller.port()},
           {"portNote", runtime.portNote()},
           {"relayName", controller.relayName()},
           {"agentSocket", agent ? Json(*agent) : Json(nullptr)},
           {"secretStore", runtime.controller().secretStore().kind()},
           {"controlSocket", control::socketPath()}},
          "started: relay " + quoted(controller.relayName()) + " on port " +
              std::to_string(*controller.port()) + " (" + runtime.portNote() +
              "); agent socket: " + agentLine(controller, agent) + "; device keys in " + store);
}

void ServeLog::note(const std::string& text) { write("note", {{"text", text}}, text); }

// The "warning: " prefix goes only into the readable line. The JSON event is tagged "warning" and
// keeps the bare text.
void ServeLog::warning(const std::string& text) {
    write("warning", {{"text", text}}, "warning: " + text);
}

// One operator() per event type, with no catch-all: an event added to RelayEvent does not
// compile until it is given its line here (or an explicit reason to have none).
class ServeLog::EventWriter {
public:
    explicit EventWriter(ServeLog& log) : log_(log) {}

    void operator()(const PairingOpened& opened) const {
        // The code itself stays out of the log: it is for the device in the user's hand.
        const Stamp until = at(std::chrono::system_clock::to_time_t(opened.expiresAt));
        // Expiry is converted from system_clock to time_t, then to a local stamp. JSON gets the
        // full ISO moment. The readable line keeps only the last eight characters of the text
        // form, the HH:MM:SS time.
        const bool computer = opened.kind == PairingCodeKind::computer;
        log_.write("pairingOpened",
                   {{"expiresAt", until.iso}, {"kind", pairingCodeKindName(opened.kind)}},
                   std::string(computer ? "pairing opened for a computer (CPace only)"
                                        : "pairing opened") +
                       ", until " + until.text.substr(until.text.size() - 8));
    }

    void operator()(const PairingEnded& ended) const {
        // Only a paired result that carries its device gets the paired line. Any other result that
        // is neither expired nor cancelled, paired without a device included, reads "failed" in
        // the line, while the JSON "result" keeps the result's own name.
        if (ended.result == PairingResult::paired && ended.device) {
            paired(*ended.device);
            return;
        }
        const std::string result(pairingResultName(ended.result));
        std::string line = ended.result == PairingResult::expired     ? "the code expired"
                           : ended.result == PairingResult::cancelled ? "cancelled"
                                                                      : "failed";
        if (!ended.message.empty()) line += ": " + ended.message;
        log_.write("pairingClosed", {{"result", result}, {"message", ended.message}},
                   "pairing closed: " + line);
    }

    void operator()(const PairingSuspicion& suspicion) const {
        Json fields = deviceFields(suspicion.device);
        fields["held"] = suspicion.held;
        // The evidence description is built once, stored in fields, and read back from there for
        // the line, so both outputs carry the same wording.
        fields["evidence"] = suspicion.evidence.description(suspicion.device.displayName);
        log_.write("pairingSuspicion", fields,
                   "warning: " + fields["evidence"].get<std::string>() +
                       (suspicion.held ? "; it is HELD until approved" : ""));
    }

    void operator()(const DeviceApproved& approved) const {
        log_.write("approved", deviceFields(approved.device), "approved " + named(approved.device));
    }

    void operator()(const DeviceRevoked& revoked) const {
        log_.write("revoked", deviceFields(revoked.device), "revoked " + named(revoked.device));
    }

    // The front ends redraw on these; what changed is logged by the events that changed it.
    void operator()(const DevicesChanged&) const {}
    void operator()(const SettingsChanged&) const {}

    void operator()(const AgentFailure& failure) const {
        log_.write("agentFailure",
                   {{"displayName", failure.deviceName},
                    {"agentSocket", failure.socketPath ? Json(*failure.socketPath) : Json(nullptr)},
                    {"reason", failure.reason}},
                   agentFailureLine(failure));
    }

    void operator()(const ApprovalRequested& asked) const {
        const SignApprovals::Request& request = asked.request;
        // The request number is repeated in each suggested command, so the operator can copy
        // whichever answer fits.
        const std::string id = std::to_string(request.requestID);
        log_.write("approvalRequested",
                   {{"requestID", request.requestID},
                    {"displayName", request.deviceName},
                    {"keyFingerprint", fingerprintJson(request.keyFingerprint)},
                    {"detail", request.detail}},
                   "sign request " + id + " from " + quoted(request.deviceName) +
                       " waits for you: " + request.detail + " (kestrel-relay allow " + id +
                       ", allow --for-10-minutes " + id + ", or deny " + id + ")");
    }

    void operator()(const RequestHandled& handled) const {
        // Refusals and agent failures have lines of their own; list-keys requests say nothing
        // worth a line.
        const ActivityEntry& activity = handled.activity;
        // Only sign activities that were answered or denied pass. Any other kind, and any other
        // result of a sign, returns without writing.
        if (activity.kind != ActivityKind::sign || (activity.result != ActivityResult::answered &&
                                                    activity.result != ActivityResult::denied))
            return;
        signRequest(activity);
    }

    void operator()(const ConnectionRefused& connection) const {
        // A connection refusal is held back under its address, a request refusal under its device
        // name. These are the sources counted in the minute's summary.
        log_.refused(Refusal::connection, connection.address,
                     {{"address", connection.address}, {"reason", connection.reason}},
                     "refused a connection from " + connection.address +
                         " before it authenticated: " + connection.reason);
    }

    void operator()(const RequestRefused& request) const {
        log_.refused(
            Refusal::request, request.deviceName,
            {{"displayName", request.deviceName}, {"reason", request.reason}},
            "refused a request from " + quoted(request.deviceName) + ": " + request.reason);
    }

private:
    // After the paired line, each piece of evidence is written as a separate warning, both on
    // standard error and as a "warning" event in JSON.
    void paired(const DeviceMetadata& device) const {
        Json fields = deviceFields(device);
        fields["held"] = device.held;
        log_.write("paired", fields,
                   "paired " + named(device) +
                       (device.held ? "; HELD until approved (kestrel-relay approve ID)" : ""));
        for (const PairingEvidence& evidence : device.evidence)
            log_.warning(evidence.description(device.displayName));
    }

    void signRequest(const ActivityEntry& activity) const {
        std::string line = "sign request " + std::to_string(activity.requestID) + " from " +
                           quoted(activity.deviceName) + ": " + activity.detail();
        // A denied request puts its reason in "denied (…)". Any other result adds its reason after
        // "; " only when the reason is non-empty. A missing purpose is reported as "data".
        if (activity.result == ActivityResult::denied)
            line += "; denied (" + activity.reason + ")";
        else if (!activity.reason.empty())
            line += "; " + activity.reason;
        log_.write(
            "signRequest",
            {{"requestID", activity.requestID},
             {"displayName", activity.deviceName},
             {"keyFingerprint", fingerprintJson(activity.keyFingerprint)},
             {"purpose", activity.purpose ? signPurposeKindName(activity.purpose->kind) : "data"},
             {"detail", activity.detail()},
             {"result", activityResultName(activity.result)},
             {"reason", activity.reason}},
            line);
    }

    ServeLog& log_;
};

// A temporary writer holding only a reference to this log is made per event. std::visit calls the
// overload that matches the alternative the event holds.
void ServeLog::event(const RelayEvent& event) { std::visit(EventWriter(*this), event); }

void ServeLog::refused(Refusal kind, const std::string& source, Json fields,
                       const std::string& line) {
    // operator[] creates a kind's window on its first refusal. One timer serves both kinds: only
    // the first refusal of a minute, of either kind, starts it. For example, twelve connection
    // refusals from one address in a minute write five full lines, then count heldBack 7 with one
    // source. The summary then reads "refused 7 more connections before authentication in the last
    // minute, from 1 address".
    RefusalWindow& window = refusals_[kind];
    if (!minuteRunning_) {
        minuteRunning_ = true;
        minute_.expires_after(std::chrono::minutes(1));
        minute_.async_wait([this](std::error_code error) {
            // An error here means the wait was cancelled or failed, and nothing is summarized.
            // stopped writes the held-back counts itself after cancelling.
            if (error) return;
            // The flag is cleared before summarizing, so the next refusal starts a fresh minute.
            minuteRunning_ = false;
            summarize();
        });
    }
    if (window.written < refusalsWrittenPerMinute) {
        ++window.written;
        write(kind == Refusal::connection ? "connectionRefused" : "requestRefused",
              std::move(fields), line);
        return;
    }
    ++window.heldBack;
    window.sources.insert(source);
}

void ServeLog::summarize() {
    for (auto& [kind, window] : refusals_) {
        if (window.heldBack > 0) {
            const bool connections = kind == Refusal::connection;
            const std::string count = std::to_string(window.heldBack);
            // Only the count of distinct sources decides the plural: one address repeated seven
            // times reads "1 address".
            const bool several = window.sources.size() != 1;
            const std::string from = std::to_string(window.sources.size()) +
                                     (connections ? (several ? " addresses" : " address")
                                                  : (several ? " devices" : " device"));
            write(connections ? "connectionsRefused" : "requestsRefused",
                  {{"count", window.heldBack}, {"sources", window.sources.size()}},
                  "refused " + count + " more " + (connections ? "connection" : "request") +
                      (window.heldBack == 1 ? "" : "s") +
                      (connections ? " before authentication" : "") + " in the last minute, from " +
                      from);
        }
        // Every window is reset, written included, so each kind gets its full lines back in the
        // next minute, whether or not anything was held back.
        window = {};
    }
}

void ServeLog::stopped(const std::string& why) {
    // Cancelling makes a pending wait finish with an error, which its handler ignores. The counts
    // still held back are written here instead, before the final line.
    minute_.cancel();
    summarize();
    write("stopped", {{"reason", why}}, "stopped (" + why + ")");
}

}  // namespace kestrel::cli
