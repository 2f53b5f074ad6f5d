#include "app/relay/pair_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <iostream>

#include "app/common/arguments.hpp"
#include "app/relay/cli_connection.hpp"
#include "app/relay/cli_rendering.hpp"

namespace kestrel::cli {
namespace {

using Json = nlohmann::json;

const OptionSpec jsonOption{"json", false};

std::string text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

volatile sig_atomic_t interruptRequested = 0;

void onInterrupt(int) { interruptRequested = 1; }

// Ctrl-C while waiting for a device: tell the relay, then report how the window ended.
void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must wake up
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// On a terminal the user decides at once: keep the device (approve) or revoke it. Anything but
// yes revokes; an interrupted or closed input leaves it held.
int askAboutHeldDevice(const Json& result) {
    std::cout << "Is \u201C" << text(result["displayName"])
              << "\u201D the device you just paired? Keep it [y/N]: " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer) || interruptRequested) {
        std::cout << "\nLeft held. Decide later with `kestrel-relay approve "
                  << text(result["deviceID"]) << "` or `kestrel-relay revoke "
                  << text(result["deviceID"]) << "`." << std::endl;
        return heldExitStatus;
    }
    const bool keep = answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
    control::ControlClient client = connectToRelay();
    const Json request = {{"command", keep ? "approve" : "revoke"}, {"device", result["deviceID"]}};
    const Json reply = control::request(client, request);
    if (const int status = reportError(std::cout, std::cerr, reply, false)) return status;
    std::cout << (keep ? "Approved: it can use the agent now." : "Revoked.") << std::endl;
    return keep ? 0 : 1;
}

// Shows how the window ended; its exit status.
int finishPairing(const Json& result, bool json) {
    const std::string outcome = text(result["result"]);
    const bool held = outcome == "paired" && result.value("held", false);
    if (json) {
        std::cout << result.dump() << std::endl;
    } else if (held) {
        printHeld(std::cout, result);
        if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) return askAboutHeldDevice(result);
        std::cout << "Approve it with `kestrel-relay approve " << text(result["deviceID"])
                  << "`, or revoke it." << std::endl;
    } else {
        printPairingEnded(std::cout, std::cerr, result);
    }
    if (held) return heldExitStatus;
    return outcome == "paired" ? 0 : 1;
}

// Waits for the line that ends the window. Ctrl-C only closes this side of the connection:
// the relay cancels the window and still sends how it ended.
int waitForPairing(control::ControlClient& client, bool json) {
    bool cancelSent = false;
    for (;;) {
        if (interruptRequested && !cancelSent) {
            client.finishSending();  // the relay cancels a pairing whose client stops
            cancelSent = true;
        }
        if (auto answer = client.receive(1000)) {
            if (answer->contains("result")) return finishPairing(*answer, json);
            continue;
        }
        if (client.atEnd()) {
            std::cerr << "kestrel-relay: the relay stopped before pairing ended" << std::endl;
            return 1;
        }
    }
}

}  // namespace

int runPair(const std::vector<std::string>& words) {
    const Arguments arguments(words, {jsonOption, {"seconds", true}, {"computer", false}});
    arguments.expectPositional(0, "");
    const bool json = arguments.has("json");
    const long seconds = arguments.integer("seconds", 1, 3600).value_or(120);
    const char* kind = arguments.has("computer") ? "computer" : "any";
    control::ControlClient client = connectToRelay();
    catchInterrupt();
    const Json opened =
        control::request(client, {{"command", "pair"}, {"seconds", seconds}, {"kind", kind}});
    if (const int status = reportError(std::cout, std::cerr, opened, json)) return status;
    if (json)
        std::cout << opened.dump() << std::endl;
    else
        printCode(std::cout, opened);
    return waitForPairing(client, json);
}

}  // namespace kestrel::cli
