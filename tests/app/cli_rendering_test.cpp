// What the CLI prints from the relay's answers, whole, for answers that carry every part.

#include "app/relay/cli_rendering.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrel::testing {
namespace {

using Json = nlohmann::json;

// One device that is both held and unavailable, reused in the status and the device list: its null
// lastUsedAt prints as "never used", approval "ask" as "asks before signing", and each evidence
// description as its own indented line.
const Json heldPhone = {{"deviceID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                        {"displayName", "Phone"},
                        {"pairedAt", "2026-12-11T14:05:09+01:00"},
                        {"lastUsedAt", nullptr},
                        {"held", true},
                        {"evidence", {{{"description", "another device tried the code"}}}},
                        {"approval", "ask"},
                        {"keys", {"SHA256:abc"}},
                        {"available", false},
                        {"reason", "the keyring is locked"}};

TEST(CliRendering, AStatusWithEveryPartPrintsEachLine) {
    // Every optional part is present, so the expected text below pins the order and wording of
    // each section at once.
    const Json status = {
        {"relayName", "desk"},
        {"port", 4000},
        {"portNote", "the port it had before"},
        {"advertising", {{"description", "advertised"}}},
        {"pairing", {{"code", "123456"}, {"kind", "computer"}, {"secondsLeft", 90}}},
        {"lastPairing", {{"result", "failed"}, {"message", "bad code"}}},
        {"deviceCount", 1},
        {"heldDevices", {heldPhone}},
        {"unavailableDevices", {heldPhone}},
        {"waitingForApproval",
         {{{"requestID", 7}, {"deviceName", "Phone"}, {"detail", "log in as git"}}}},
        {"secretStore", "file"},
        {"agent",
         {{"inUse", "/run/agent.sock"},
          {"candidates",
           {{{"label", "SSH_AUTH_SOCK"},
             {"path", "/run/agent.sock"},
             {"exists", true},
             {"skipped", nullptr}},
            {{"label", "1Password"},
             {"path", "/home/a/x"},
             {"exists", false},
             {"skipped", nullptr}},
            {{"label", "custom"}, {"path", "x"}, {"exists", false}, {"skipped", "relative"}}}}}},
        {"lastAgentFailure", {{"at", "2026-12-11T14:06:00+01:00"}, {"line", "agent gone"}}},
        {"warnings", {"settings kept aside"}}};
    // Printing into a string stream lets the test compare the whole output, newlines included,
    // rather than search it.
    std::ostringstream out;
    cli::printStatus(out, status);
    // The "custom" candidate has exists false and a skip reason, yet prints only "(skipped:
    // relative)", not "(missing)": the skip reason is shown in place of the missing note. The same
    // heldPhone appears twice, once as held with its evidence and once as unable to connect with
    // its reason.
    EXPECT_EQ(out.str(),
              "Relay \u201Cdesk\u201D is running on port 4000 (the port it had before).\n"
              "Advertising: advertised\n"
              "Pairing: open, code 123456 for a computer with kestrel-agent (CPace only), 90 s "
              "left\n"
              "Last pairing: failed: bad code\n"
              "Devices: 1 paired\n"
              "  \u201CPhone\u201D is held until you approve it (kestrel-relay approve "
              "6F9619FF-8B86-D011-B42D-00C04FC964FF, or revoke it):\n"
              "    another device tried the code\n"
              "  \u201CPhone\u201D cannot connect: the keyring is locked\n"
              "Waiting for you: sign request 7 from \u201CPhone\u201D to log in as git "
              "(kestrel-relay allow 7, or deny 7)\n"
              "Secret store: file\n"
              "Agent socket: /run/agent.sock\n"
              "  SSH_AUTH_SOCK                  /run/agent.sock\n"
              "  1Password                      /home/a/x  (missing)\n"
              "  custom                         x  (skipped: relative)\n"
              "Last agent failure (2026-12-11T14:06:00+01:00): agent gone\n"
              "Warning: settings kept aside\n");
}

TEST(CliRendering, TheStoredDeviceListSaysNoRelayRuns) {
    std::ostringstream out;
    // relayRunning false is what adds the closing line saying the list is the stored one.
    cli::printDevices(out, {{"devices", {heldPhone}}, {"relayRunning", false}});
    // The held notice, its evidence and the approval setting come after the connect reason, and
    // the key fingerprints come last.
    EXPECT_EQ(out.str(),
              "Phone\n"
              "  ID 6F9619FF-8B86-D011-B42D-00C04FC964FF\n"
              "  paired 2026-12-11T14:05:09+01:00, never used\n"
              "  cannot connect: the keyring is locked\n"
              "  HELD: it cannot use the agent until you approve it (kestrel-relay approve "
              "6F9619FF-8B86-D011-B42D-00C04FC964FF)\n"
              "  another device tried the code\n"
              "  asks before signing (kestrel-relay allow|deny REQUEST-ID)\n"
              "  may use SHA256:abc\n"
              "(No relay is running: this is the stored list.)\n");
}

// Errors go to standard error as one line, or as the JSON answer with --json; a request the
// relay called wrong exits 2.
TEST(CliRendering, ErrorAnswersGiveOneLineAndTheirExitStatus) {
    std::ostringstream out;
    std::ostringstream err;
    // usage true marks a request the relay called wrong, so the status is 2; the text goes to err
    // without the JSON form.
    EXPECT_EQ(cli::reportError(out, err, {{"error", "no such device"}, {"usage", true}}, false), 2);
    // With the JSON flag set, the error answer is written to out as compact JSON and the status is
    // 1.
    EXPECT_EQ(cli::reportError(out, err, {{"error", "storage failed"}}, true), 1);
    // An answer with no error key writes nothing to either stream and gives 0.
    EXPECT_EQ(cli::reportError(out, err, {{"devices", Json::array()}}, false), 0);
    // err holds only the first call's line, so the second and third calls wrote nothing there.
    EXPECT_EQ(err.str(), "kestrel-relay: no such device\n");
    EXPECT_EQ(out.str(), "{\"error\":\"storage failed\"}\n");
}

}  // namespace
}  // namespace kestrel::testing
