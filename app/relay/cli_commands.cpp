#include "app/relay/cli_commands.hpp"

#include <asio/io_context.hpp>

#include <charconv>
#include <iostream>

#include "app/common/arguments.hpp"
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
#include "relay/paired_device_codec.hpp"

namespace kestrel::cli {
namespace {

using Json = nlohmann::json;

const OptionSpec jsonOption{"json", false};

// The answer a relay would give, from the stores themselves: for the commands that must work
// while no relay runs (a lost phone is revoked at once, not at the next start). The relay's
// lock is held meanwhile, so no relay starts with the stores half-changed.
Json answerWithoutRelay(const Json& request) {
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
    control::ControlCommands commands(controller, {});
    Json answer = commands.handle(request);
    answer["relayRunning"] = false;
    return answer;
}

// Runs one request/answer command: prints the answer as JSON, or through `print` to standard
// output. With `worksWithoutRelay`, a relay that is not running is no failure: the stores
// answer.
template <typename Print>
int simpleCommand(const Arguments& arguments, const Json& request, Print print,
                  bool worksWithoutRelay = false) {
    Json answer;
    if (auto client = control::ControlClient::connect(control::socketPath())) {
        answer = control::request(*client, request);
    } else if (worksWithoutRelay) {
        answer = answerWithoutRelay(request);
    } else {
        throw NotRunning();
    }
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
    if (const auto device = arguments.value("device")) request["device"] = *device;
    return simpleCommand(arguments, request, printActivity);
}

int runDevice(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption});
    const auto& given = arguments.positional();
    if (given.size() < 2 || (given[1] != "keys" && given.size() < 3))
        throw UsageError(
            "usage: kestrel-relay device ID-or-NAME approval ask|allow, or kestrel-relay device "
            "ID-or-NAME keys FINGERPRINT...|all");
    Json request = {{"command", "device-settings"}, {"device", given[0]}};
    if (given[1] == "approval") {
        if (given.size() != 3 || !approvalFromName(given[2]))
            throw UsageError("approval takes ask or allow");
        request["approval"] = given[2];
    } else if (given[1] == "keys") {
        const std::vector<std::string> keys(given.begin() + 2, given.end());
        if (keys.size() == 1 && keys[0] == "all")
            request["keys"] = "all";
        else
            request["keys"] = keys;
    } else {
        throw UsageError("unknown device setting \"" + given[1] + "\" (use approval or keys)");
    }
    return simpleCommand(arguments, request, printChangedDevice, true);
}

namespace {

int decideCommand(const std::vector<std::string>& words, const std::string& decision) {
    std::vector<OptionSpec> options = {jsonOption};
    if (decision == "allow") options.push_back({"for-10-minutes", false});
    const Arguments arguments(words, options);
    arguments.expectPositional(1, "the number of the sign request (see kestrel-relay activity)");
    const std::string& given = arguments.positional()[0];
    std::uint64_t requestID = 0;
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), requestID);
    if (error != std::errc() || end != given.data() + given.size() || requestID == 0)
        throw UsageError("\"" + given + "\" is not a request number (see kestrel-relay activity)");
    const std::string chosen = arguments.has("for-10-minutes") ? "allow-10-minutes" : decision;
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
    if (words_[0] == "get") {
        if (words_.size() != 2) throw UsageError("usage: kestrel-relay config get KEY");
        return simpleCommand(arguments, {{"command", "config-get"}, {"key", words_[1]}}, print);
    }
    if (words_[0] == "set") {
        if (words_.size() != 3) throw UsageError("usage: kestrel-relay config set KEY VALUE");
        return simpleCommand(arguments,
                             {{"command", "config-set"}, {"key", words_[1]}, {"value", words_[2]}},
                             print);
    }
    throw UsageError("unknown config action \"" + words_[0] + "\" (use get or set)");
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
