/*
 * Runs the relay subcommands that send one request: each parses its words with Arguments, builds
 * one JSON request and hands it to ask, which uses the running relay's control socket or, for
 * commands marked to work without a relay, answers from the stores while holding the relay's
 * instance lock. simpleCommand turns an error answer into an exit status through reportError, else
 * prints the raw JSON under --json or passes the answer to a printer from cli_rendering. `device
 * ID keys` with no fingerprint also asks the SSH agent, to mark which of the allowed keys it holds
 * now.
 */
#include "app/relay/cli_commands.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/io_context.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>

#include "app/common/arguments.hpp"
#include "app/relay/agent_keys.hpp"
#include "app/relay/cli_connection.hpp"
#include "app/relay/cli_rendering.hpp"
#include "app/relay/control_client.hpp"
#include "app/relay/control_commands.hpp"
#include "app/relay/control_protocol.hpp"
#include "app/relay/relay_runtime.hpp"
#include "app/relay/secret_store_choice.hpp"
#include "platform/file_settings_store.hpp"
#include "platform/host_name.hpp"
#include "platform/null_service_advertiser.hpp"
#include "platform/stderr_notice_presenter.hpp"
#include "platform/systemd_user_unit.hpp"
#include "protocol/ssh_agent_protocol.hpp"
#include "relay/paired_device_codec.hpp"
#include "relay/sign_purpose.hpp"

namespace kestrel::cli {
namespace {

using Json = nlohmann::json;

// The --json flag every subcommand accepts; the false marks it as taking no value, unlike
// {"device", true}, whose value runActivity reads.
const OptionSpec jsonOption{"json", false};

// The answer a relay would give, from the stores themselves: for the commands that must work
// while no relay runs (a lost phone is revoked at once, not at the next start; a setting is
// changed before the first start). The relay's lock is held meanwhile, so no relay starts with
// the stores half-changed, and the relay that starts next reads what was written.
Json answerWithoutRelay(const Json& request) {
    // The lock lives until the function returns, so it covers both the handling and the writes. A
    // failure to take it is reported as a relay starting, because ask only gets here after finding
    // no control socket to connect to.
    detail::UniqueFd lock;
    try {
        lock = RelayRuntime::takeInstanceLock();
    } catch (const RelayStartFailure&) {
        throw std::runtime_error("a relay is starting for this user; try again in a moment");
    }
    FileSettingsStore settings;
    const std::unique_ptr<SecretStore> secrets = openStoreNamedBy(settings);
    asio::io_context io;  // never run: nothing listens
    StderrNoticePresenter notices;
    NullServiceAdvertiser advertiser;
    SystemdUserUnitLoginItem loginItem(RelayRuntime::ownExecutable("kestrel-relay"));
    RelayController controller(io.get_executor(),
                               {*secrets, settings, notices, advertiser, loginItem},
                               localizedHostName());
    // The request goes through the same ControlCommands a relay uses, so the answer has the same
    // shape and the same printers can render it.
    control::ControlCommands commands(controller, {});
    Json answer = commands.handle(request);
    // Printers read relayRunning with a default of true, so only answers built here add the
    // "stored setting" note.
    answer["relayRunning"] = false;
    return answer;
}

// The running relay's answer to a request. With `worksWithoutRelay`, a relay that is not
// running is no failure: the stores answer.
Json ask(const Json& request, bool worksWithoutRelay) {
    // An empty result from connect means no relay answered; only then does the offline path or
    // NotRunning apply.
    if (auto client = control::ControlClient::connect(control::socketPath()))
        return control::request(*client, request);
    if (worksWithoutRelay) return answerWithoutRelay(request);
    throw NotRunning();
}

// Runs one request/answer command: prints the answer as JSON, or through `print` to standard
// output.
template <typename Print>
int simpleCommand(const Arguments& arguments, const Json& request, Print print,
                  bool worksWithoutRelay = false) {
    // An error answer ends the command with status 1, or 2 when it is marked as a usage error;
    // under --json it is still written to standard output so that a script sees it.
    const Json answer = ask(request, worksWithoutRelay);
    const bool json = arguments.has("json");
    if (const int status = reportError(std::cout, std::cerr, answer, json)) return status;
    if (json)
        std::cout << answer.dump() << std::endl;
    else
        print(std::cout, answer);
    return 0;
}

}  // namespace

int runStatus(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    arguments.expectPositional(0, "");
    return simpleCommand(arguments, {{"command", "status"}}, printStatus);
}

int runCancelPairing(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    arguments.expectPositional(0, "");
    return simpleCommand(arguments, {{"command", "cancel-pairing"}}, printCancelPairing);
}

int runDevices(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    arguments.expectPositional(0, "");
    // devices, revoke, approve, device and config pass true, so they work with no relay running;
    // status, activity, allow, deny and agent need a running one.
    return simpleCommand(arguments, {{"command", "devices"}}, printDevices, true);
}

int runRevoke(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    arguments.expectPositional(1, "the device to revoke (its ID or its name)");
    return simpleCommand(
        arguments, {{"command", "revoke"}, {"device", arguments.positional()[0]}},
        [](std::ostream& out, const Json& answer) { printRevoked(out, std::cerr, answer); }, true);
}

int runApprove(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    arguments.expectPositional(1, "the device to approve (its ID or its name)");
    return simpleCommand(arguments, {{"command", "approve"}, {"device", arguments.positional()[0]}},
                         printApproved, true);
}

int runActivity(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption, {"device", true}});
    arguments.expectPositional(0, "");
    Json request = {{"command", "activity"}};
    // The device filter is sent only when --device is given.
    if (const auto device = arguments.value("device")) request["device"] = *device;
    return simpleCommand(arguments, request, printActivity);
}

namespace {

// `device ID-or-NAME keys` alone: the keys the device may use, as a listing of the agent's keys
// from it would show them, and those it may use that the agent does not hold now. Changes
// nothing.
int showDeviceKeys(const Arguments& arguments, const std::string& device) {
    // Errors in the device lookup are reported before the agent is asked, so an unknown device
    // never leads to an agent connection.
    Json answer = ask({{"command", "device-keys"}, {"device", device}}, true);
    const bool json = arguments.has("json");
    if (const int status = reportError(std::cout, std::cerr, answer, json)) return status;
    std::vector<SSHAgentIdentity> keys;
    std::optional<std::string> problem;
    // A missing socket, or any failure of listAgentKeys, is recorded as a problem instead of
    // failing the command, because the stored list of allowed keys is still worth showing.
    if (!answer["agentSocket"].is_string()) {
        problem = "no agent socket was found (see kestrel-relay agent)";
    } else {
        try {
            keys = listAgentKeys(answer["agentSocket"].get<std::string>());
        } catch (const std::exception& error) {
            problem = error.what();
        }
    }
    const auto comment = [](const SSHAgentIdentity& key) {
        return key.comment.empty() ? Json(nullptr) : Json(key.comment);
    };
    Json visible = Json::array();
    // An array is a restricted list; anything else means every agent key. Example: allowed [A, B]
    // while the agent holds only B, commented "laptop", gives A {comment null, inAgent false} and
    // B {comment "laptop", inAgent true}.
    const Json& allowed = answer["device"]["keys"];
    if (allowed.is_array()) {
        for (const Json& fingerprint : allowed) {
            Json entry = {{"fingerprint", fingerprint}, {"comment", nullptr}, {"inAgent", false}};
            for (const SSHAgentIdentity& key : keys) {
                if (keyFingerprint(key.keyBlob) != fingerprint.get<std::string>()) continue;
                entry["comment"] = comment(key);
                entry["inAgent"] = true;
                break;
            }
            // When the agent could not be listed, inAgent is null rather than false, so
            // printDeviceKeys, which tests for false, adds no "not in the agent now".
            if (problem) entry["inAgent"] = nullptr;  // unknown
            visible.push_back(entry);
        }
    } else {
        // For an unrestricted device the agent's own keys are the visible ones, each held by
        // definition; the list is empty when the agent could not be listed.
        for (const SSHAgentIdentity& key : keys) {
            const std::optional<std::string> fingerprint = keyFingerprint(key.keyBlob);
            visible.push_back({{"fingerprint", fingerprint ? Json(*fingerprint) : Json(nullptr)},
                               {"comment", comment(key)},
                               {"inAgent", true}});
        }
    }
    answer["visibleKeys"] = visible;
    if (problem) answer["agentProblem"] = *problem;
    if (json)
        std::cout << answer.dump() << std::endl;
    else
        printDeviceKeys(std::cout, answer);
    return 0;
}

}  // namespace

int runDevice(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption, {"none", false}});
    const auto& given = arguments.positional();
    // Two words are enough only for `keys`: "phone keys" passes, while "phone approval" is
    // rejected here.
    if (given.size() < 2 || (given[1] != "keys" && given.size() < 3))
        throw UsageError(
            "usage: kestrel-relay device ID-or-NAME approval ask|allow, or kestrel-relay device "
            "ID-or-NAME keys [FINGERPRINT...|all|--none]");
    if (arguments.has("none") && given[1] != "keys")
        throw UsageError(
            "--none goes with keys only (kestrel-relay device ID-or-NAME keys --none)");
    Json request = {{"command", "device-settings"}, {"device", given[0]}};
    if (given[1] == "approval") {
        if (given.size() != 3 || !approvalFromName(given[2]))
            throw UsageError("approval takes ask or allow");
        request["approval"] = given[2];
    } else if (given[1] == "keys") {
        const std::vector<std::string> keys(given.begin() + 2, given.end());
        if (arguments.has("none")) {
            // --none with fingerprints would contradict itself, so it is refused rather than
            // letting one side win.
            if (!keys.empty())
                throw UsageError("keys --none takes no fingerprint: it lets the device use no key");
            request["keys"] = Json::array();
        } else if (keys.empty()) {
            // With no fingerprint and no --none, `keys` shows and changes nothing.
            return showDeviceKeys(arguments, given[0]);
        } else if (keys.size() == 1 && keys[0] == "all") {
            request["keys"] = "all";
        } else {
            request["keys"] = keys;
        }
    } else {
        throw UsageError("unknown device setting \u201C" + given[1] +
                         "\u201D (use approval or keys)");
    }
    return simpleCommand(arguments, request, printChangedDevice, true);
}

namespace {

int decideCommand(const std::vector<std::string>& words, const std::string& decision) {
    std::vector<OptionSpec> options = {jsonOption};
    // --for-10-minutes is accepted for allow only.
    if (decision == "allow") options.push_back({"for-10-minutes", false});
    const Arguments arguments(words, options);
    arguments.expectPositional(1, "the number of the sign request (see kestrel-relay activity)");
    const std::string& given = arguments.positional()[0];
    std::uint64_t requestID = 0;
    // The whole word must be digits and not zero: "12x", "-3" and "0" are all refused before
    // anything is sent.
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), requestID);
    if (error != std::errc() || end != given.data() + given.size() || requestID == 0)
        throw UsageError("\u201C" + given +
                         "\u201D is not a request number (see kestrel-relay activity)");
    // printDecided reads "allow-10-minutes" to add its 10-minute note.
    const std::string chosen = arguments.has("for-10-minutes") ? "allow-10-minutes" : decision;
    // This passes no worksWithoutRelay, so a decision needs a running relay.
    return simpleCommand(
        arguments, {{"command", "decide"}, {"request", requestID}, {"decision", chosen}},
        [&](std::ostream& out, const Json& answer) { printDecided(out, answer, given, chosen); });
}

}  // namespace

int runAllow(const std::vector<std::string>& words) { return decideCommand(words, "allow"); }

int runDeny(const std::vector<std::string>& words) { return decideCommand(words, "deny"); }

int runConfig(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    const auto& words_ = arguments.positional();
    if (words_.empty())
        throw UsageError("missing get or set (kestrel-relay config get|set KEY [VALUE])");
    const auto print = [](std::ostream& out, const Json& answer) {
        printSetting(out, std::cerr, answer);
    };
    // get takes exactly one key and set a key and a value; both work without a relay.
    if (words_[0] == "get") {
        if (words_.size() != 2) throw UsageError("usage: kestrel-relay config get KEY");
        return simpleCommand(arguments, {{"command", "config-get"}, {"key", words_[1]}}, print,
                             true);
    }
    if (words_[0] == "set") {
        if (words_.size() != 3) throw UsageError("usage: kestrel-relay config set KEY VALUE");
        return simpleCommand(arguments,
                             {{"command", "config-set"}, {"key", words_[1]}, {"value", words_[2]}},
                             print, true);
    }
    throw UsageError("unknown config action \u201C" + words_[0] + "\u201D (use get or set)");
}

int runAgent(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    arguments.expectPositional(0, "");
    return simpleCommand(arguments, {{"command", "agent"}},
                         [](std::ostream& out, const Json& answer) {
                             printAgent(out, answer);
                             out << std::flush;
                         });
}

}  // namespace kestrel::cli
