/*
 * Renders the relay's JSON answers as text for the terminal: each public printer takes one answer
 * and writes lines to the given streams, and the helpers in the anonymous namespace handle the
 * parts that several answers share (waiting requests, device evidence, warnings). reportError runs
 * first in the commands and decides the exit status. text() turns any non-string value into empty
 * text, while fields read with get<> must hold that exact type. largeDigits draws the pairing code
 * in block glyphs for printCode.
 */
#include "app/relay/cli_rendering.hpp"

#include <array>
#include <cstdint>
#include <iomanip>
#include <optional>

#include "relay/sign_purpose.hpp"

namespace kestrel::cli {
namespace {

using Json = nlohmann::json;

// Null, numbers and other non-strings print as nothing, so optional text fields need no check.
std::string text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// A warning that came with an answer, as one line.
void printWarning(std::ostream& err, const Json& answer) {
    if (answer.contains("warning"))
        err << "kestrel-relay: warning: " << text(answer["warning"]) << std::endl;
}

// The sign requests waiting for the user, and how to answer each.
void printWaiting(std::ostream& out, const Json& waiting) {
    for (const Json& request : waiting) {
        // The request number is printed as text so the allow and deny hints can repeat it exactly.
        const std::string id = std::to_string(request["requestID"].get<std::uint64_t>());
        out << "Waiting for you: sign request " << id << " from \u201C"
            << text(request["deviceName"]) << "\u201D to " << text(request["detail"])
            << " (kestrel-relay allow " << id << ", or deny " << id << ")\n";
    }
}

// Why a device is held or suspect, and what the user can do about it.
void printEvidence(std::ostream& out, const Json& device) {
    // A held device first gets the approve hint with its ID, then each line of evidence below it.
    if (device["held"].get<bool>()) {
        out << "  HELD: it cannot use the agent until you approve it "
               "(kestrel-relay approve "
            << text(device["deviceID"]) << ")\n";
    }
    for (const Json& evidence : device["evidence"])
        out << "  " << text(evidence["description"]) << "\n";
}

std::string lastUsed(const Json& device) {
    // A string date gives "used <date>"; anything else counts as never used.
    return device["lastUsedAt"].is_string() ? "used " + text(device["lastUsedAt"]) : "never used";
}

// The relay, its pairing window and how the last one ended.
void printRelayAndPairing(std::ostream& out, const Json& status) {
    out << "Relay \u201C" << text(status["relayName"]) << "\u201D is running";
    // The port and its note are shown only when present with those types.
    if (status["port"].is_number()) out << " on port " << status["port"].get<int>();
    if (status["portNote"].is_string()) out << " (" << text(status["portNote"]) << ")";
    out << ".\nAdvertising: " << text(status["advertising"]["description"]) << "\n";
    if (status["pairing"].is_object()) {
        // A "computer" pairing is only for kestrel-agent's CPace pairing; any other kind accepts
        // any device.
        const bool computer = text(status["pairing"]["kind"]) == "computer";
        out << "Pairing: open, code " << text(status["pairing"]["code"])
            << (computer ? " for a computer with kestrel-agent (CPace only)" : " for any device")
            << ", " << status["pairing"]["secondsLeft"].get<int>() << " s left\n";
    } else {
        out << "Pairing: not open\n";
    }
    if (const Json& last = status["lastPairing"]; last.is_object()) {
        const std::string result = text(last["result"]);
        out << "Last pairing: " << result;
        if (result == "paired") {
            out << ", \u201C" << text(last["displayName"]) << "\u201D (" << text(last["deviceID"])
                << ")";
            // An absent revoked flag counts as false.
            if (last.value("revoked", false)) out << ", revoked since";
        }
        if (last.contains("message")) out << ": " << text(last["message"]);
        out << "\n";
    }
}

// How many devices are paired, and those that cannot use the agent now.
void printDeviceSummary(std::ostream& out, const Json& status) {
    out << "Devices: " << status["deviceCount"].get<int>() << " paired\n";
    for (const Json& device : status["heldDevices"]) {
        out << "  \u201C" << text(device["displayName"])
            << "\u201D is held until you approve it (kestrel-relay approve "
            << text(device["deviceID"]) << ", or revoke it):\n";
        for (const Json& evidence : device["evidence"])
            out << "    " << text(evidence["description"]) << "\n";
    }
    for (const Json& device : status["unavailableDevices"]) {
        out << "  \u201C" << text(device["displayName"])
            << "\u201D cannot connect: " << text(device["reason"]) << "\n";
    }
}

}  // namespace

// Returns 0 when the answer has no error. Otherwise it writes the whole answer to out under JSON,
// or the error text to err, and returns 2 for a usage error or 1 for any other: {"error": "...",
// "usage": true} gives 2.
int reportError(std::ostream& out, std::ostream& err, const Json& answer, bool json) {
    if (!answer.contains("error")) return 0;
    if (json)
        out << answer.dump() << std::endl;
    else
        err << "kestrel-relay: " << answer["error"].get<std::string>() << std::endl;
    return answer.value("usage", false) ? 2 : 1;
}

void printStatus(std::ostream& out, const Json& status) {
    printRelayAndPairing(out, status);
    printDeviceSummary(out, status);
    printWaiting(out, status["waitingForApproval"]);
    out << "Secret store: " << text(status["secretStore"]) << "\n";
    printAgent(out, status["agent"]);
    if (const Json& failure = status["lastAgentFailure"]; failure.is_object())
        out << "Last agent failure (" << text(failure["at"]) << "): " << text(failure["line"])
            << "\n";
    // Each warning is printed on its own line after the agent section.
    for (const Json& warning : status["warnings"]) out << "Warning: " << text(warning) << "\n";
    out << std::flush;
}

void printAgent(std::ostream& out, const Json& agent) {
    // An inUse that is not a string means no agent socket was picked.
    out << "Agent socket: "
        << (agent["inUse"].is_string() ? text(agent["inUse"]) : std::string("none found")) << "\n";
    for (const Json& candidate : agent["candidates"]) {
        // std::left stays set on the stream after this, which is why printActivity sets std::right
        // before its own padded number.
        out << "  " << std::left << std::setw(30) << text(candidate["label"]) << " "
            << text(candidate["path"]);
        // A skip reason wins over the missing note; when there is no skip reason, exists must be a
        // bool.
        if (candidate["skipped"].is_string())
            out << "  (skipped: " << text(candidate["skipped"]) << ")";
        else if (!candidate["exists"].get<bool>())
            out << "  (missing)";
        out << "\n";
    }
}

void printDeviceSettings(std::ostream& out, const Json& device) {
    // Any approval other than "ask" is shown as signing without asking.
    if (text(device["approval"]) == "ask")
        out << "  asks before signing (kestrel-relay allow|deny REQUEST-ID)\n";
    else
        out << "  signs without asking\n";
    const Json& keys = device["keys"];
    // A non-array (such as "all") means every key, while an empty array means none, so the two are
    // told apart by type.
    if (!keys.is_array()) {
        out << "  may use every key of the agent\n";
        return;
    }
    if (keys.empty()) out << "  may use no key\n";
    for (const Json& key : keys) out << "  may use " << text(key) << "\n";
}

void printDeviceKeys(std::ostream& out, const Json& answer) {
    const Json& device = answer["device"];
    out << text(device["displayName"]) << " (" << text(device["deviceID"]) << ") ";
    // The same rule as in printDeviceSettings: a non-array means every key.
    const bool every = !device["keys"].is_array();
    if (every)
        out << "may use every key of the agent:\n";
    else if (device["keys"].empty())
        out << "may use no key (kestrel-relay device ID-or-NAME keys all gives it every key).\n";
    else
        out << "may use these keys:\n";
    for (const Json& key : answer["visibleKeys"]) {
        // A null comment becomes no comment, so describeKey shows the fingerprint alone.
        const std::optional<std::string> comment =
            key["comment"].is_string() ? std::optional(text(key["comment"])) : std::nullopt;
        out << "  " << describeKey(text(key["fingerprint"]), comment);
        // Only a false inAgent prints the note; null, which means unknown, prints none.
        if (key["inAgent"] == false) out << " (not in the agent now)";
        out << "\n";
    }
    // The agent's problem replaces the "holds no key" note. That note is only for a device allowed
    // every key, since a restricted device's keys are listed whether held or not.
    if (answer.contains("agentProblem"))
        out << "  (the agent's keys could not be listed: " << text(answer["agentProblem"]) << ")\n";
    else if (every && answer["visibleKeys"].empty())
        out << "  (the agent holds no key now)\n";
    // Only true counts as held; a missing or non-bool value is not held.
    if (device["held"] == true) {
        out << "It is held, so it sees none of them until you approve it (kestrel-relay approve "
            << text(device["deviceID"]) << ").\n";
    }
    // A relay's own answer lacks relayRunning and defaults to true, so the note appears only for
    // answers built from the stores.
    if (!answer.value("relayRunning", true))
        out << "(No relay is running: this is the stored setting.)\n";
    out << std::flush;
}

// One line per request: when, which, from which device, what, and how it ended.
void printActivity(std::ostream& out, const Json& answer) {
    // With neither past requests nor waiting ones there is nothing to list, and a single line says
    // so.
    if (answer["activity"].empty() && answer["waitingForApproval"].empty()) {
        out << "No agent requests yet." << std::endl;
        return;
    }
    for (const Json& entry : answer["activity"]) {
        // The number is right-aligned in four columns: 7 prints as "   7".
        out << text(entry["at"]) << "  " << std::right << std::setw(4)
            << entry["requestID"].get<std::uint64_t>() << "  \u201C" << text(entry["deviceName"])
            << "\u201D  " << text(entry["kind"]);
        if (entry["detail"].is_string()) out << ": " << text(entry["detail"]);
        out << "  -> " << text(entry["result"]);
        if (entry["reason"].is_string()) out << " (" << text(entry["reason"]) << ")";
        out << "\n";
    }
    printWaiting(out, answer["waitingForApproval"]);
    out << std::flush;
}

void printDevices(std::ostream& out, const Json& answer) {
    if (answer["devices"].empty()) {
        out << "No devices are paired. Pair one with `kestrel-relay pair`." << std::endl;
        return;
    }
    for (const Json& device : answer["devices"]) {
        out << text(device["displayName"]) << "\n  ID " << text(device["deviceID"]) << "\n  paired "
            << text(device["pairedAt"]) << ", " << lastUsed(device) << "\n";
        // A device whose revocation could not be saved gets its reason and nothing else; the
        // continue skips its evidence and settings.
        if (device.value("revokeNotSaved", false)) {
            out << "  " << text(device["reason"]) << ": refused until the relay stops\n";
            continue;
        }
        // available must be a bool; an unavailable device shows the reason it cannot connect.
        if (!device["available"].get<bool>())
            out << "  cannot connect: " << text(device["reason"]) << "\n";
        printEvidence(out, device);
        printDeviceSettings(out, device);
    }
    if (!answer.value("relayRunning", true))
        out << "(No relay is running: this is the stored list.)\n";
    out << std::flush;
}

void printCode(std::ostream& out, const Json& opened) {
    const bool computer = text(opened["kind"]) == "computer";
    // The code is drawn large, then followed by instructions for the pairing kind and the code
    // once more as plain digits, with its time left and expiry.
    out << "\n"
        << largeDigits(text(opened["code"])) << "\n"
        << (computer ? "On the computer, run: kestrel-agent pair --code " + text(opened["code"]) +
                           " (only kestrel-agent's CPace pairing can use this code).\n"
                     : std::string("Enter this in Kestrel to pair a device.\n"))
        << "Code " << text(opened["code"]) << ", valid for " << opened["secondsLeft"].get<int>()
        << " s (until " << text(opened["expiresAt"]) << "). Press Ctrl-C to cancel.\n";
    // An absent flag counts as false.
    if (opened.value("replacedOpenCode", false))
        out << "This replaced the code that was open; that one no longer works.\n";
    out << std::endl;
}

void printHeld(std::ostream& out, const Json& result) {
    out << "Paired \u201C" << text(result["displayName"]) << "\u201D (" << text(result["deviceID"])
        << "), but HELD: it cannot use the agent until you approve it, because someone "
           "else may have paired in your device's place:\n";
    for (const Json& evidence : result["evidence"])
        out << "  " << text(evidence["description"]) << "\n";
    out << std::flush;
}

void printChangedDevice(std::ostream& out, const Json& answer) {
    const Json& device = answer["device"];
    out << text(device["displayName"]) << " (" << text(device["deviceID"]) << ")\n";
    printDeviceSettings(out, device);
    out << std::flush;
}

void printCancelPairing(std::ostream& out, const Json& answer) {
    // Any result but "cancelled" is taken to mean no pairing was open.
    out << (text(answer["result"]) == "cancelled" ? "Pairing cancelled." : "No pairing was open.")
        << std::endl;
}

void printRevoked(std::ostream& out, std::ostream& err, const Json& answer) {
    out << "Revoked \u201C" << text(answer["revoked"]["displayName"]) << "\u201D ("
        << text(answer["revoked"]["deviceID"]) << ")." << std::endl;
    printWarning(err, answer);
}

void printApproved(std::ostream& out, const Json& answer) {
    out << "Approved \u201C" << text(answer["approved"]["displayName"]) << "\u201D ("
        << text(answer["approved"]["deviceID"]) << "): it can use the agent." << std::endl;
}

void printDecided(std::ostream& out, const Json& answer, const std::string& given,
                  const std::string& decision) {
    const Json& decided = answer["decided"];
    // "deny" prints Denied; both allow forms print Allowed, and only "allow-10-minutes" adds the
    // 10-minute note.
    out << (decision == "deny" ? "Denied " : "Allowed ") << "request " << given << " from \u201C"
        << text(decided["deviceName"]) << "\u201D to " << text(decided["detail"])
        << (decision == "allow-10-minutes"
                ? "; the device signs with this key without asking for 10 minutes."
                : ".")
        << std::endl;
}

void printSetting(std::ostream& out, std::ostream& err, const Json& answer) {
    const Json& value = answer["value"];
    // Strings print bare and other values as JSON: "x" prints x, 22 prints 22, true prints true.
    out << text(answer["key"]) << " = " << (value.is_string() ? text(value) : value.dump())
        << std::endl;
    printWarning(err, answer);
}

// Draws each digit as a 3×5 glyph, one output line per glyph row, each row indented four spaces.
std::string largeDigits(const std::string& code) {
    static const std::array<std::array<const char*, 5>, 10> font = {{
        {"###", "# #", "# #", "# #", "###"},
        {" # ", "## ", " # ", " # ", "###"},
        {"###", "  #", "###", "#  ", "###"},
        {"###", "  #", "###", "  #", "###"},
        {"# #", "# #", "###", "  #", "  #"},
        {"###", "#  ", "###", "  #", "###"},
        {"###", "#  ", "###", "# #", "###"},
        {"###", "  #", "  #", "  #", "  #"},
        {"###", "# #", "###", "# #", "###"},
        {"###", "# #", "###", "  #", "###"},
    }};
    std::string drawing;
    for (std::size_t row = 0; row < 5; ++row) {
        drawing += "    ";
        // The gap after each character is two spaces, or six after the character at index size/2 -
        // 1: for a 6-character code that is index 2, giving "123 456".
        for (std::size_t i = 0; i < code.size(); ++i) {
            // A non-digit draws nothing, though its index still counts for the wider gap.
            if (code[i] < '0' || code[i] > '9') continue;
            for (const char* pixel = font[code[i] - '0'][row]; *pixel != '\0'; ++pixel) {
                // Each pixel takes two columns, so a glyph is 6 columns wide and a lit pixel is
                // two full blocks.
                drawing += *pixel == '#' ? "\u2588\u2588" : "  ";
            }
            // A wider gap halfway: "123 456", "1234 5678".
            drawing += i + 1 == code.size() / 2 ? "      " : "  ";
        }
        drawing += "\n";
    }
    return drawing;
}

void printPairingEnded(std::ostream& out, std::ostream& err, const Json& result) {
    // Only a successful pairing goes to standard output; expiry, cancelling and any other outcome
    // go to err, the last as a failure with its message.
    const std::string outcome = text(result["result"]);
    if (outcome == "paired") {
        out << "Paired \u201C" << text(result["displayName"]) << "\u201D ("
            << text(result["deviceID"]) << ")." << std::endl;
    } else if (outcome == "expired") {
        err << "The code expired before a device used it." << std::endl;
    } else if (outcome == "cancelled") {
        err << "Pairing cancelled"
            << (result.contains("message") ? ": " + text(result["message"]) : "") << "."
            << std::endl;
    } else {
        err << "Pairing failed: " << text(result["message"]) << std::endl;
    }
}

}  // namespace kestrel::cli
