// The control socket's answers, from a relay controller on loopback with in-memory platform
// services whose failures the tests choose.

#include "app/relay/control_commands.hpp"

#include <gtest/gtest.h>

#include "relay/relay_harness.hpp"

namespace kestrel::testing {
namespace {

using Json = nlohmann::json;

// A revoke whose key the locked secret store cannot delete still takes effect: the answer has no
// error but a warning, status lists one warning naming the device, and devices is empty. The key
// stays in the store until the next start deletes it and drops the warning.
TEST(ControlCommands, ARevokeWhoseKeyCannotBeDeletedYetIsARevokeWithAWarning) {
    RelayHarness harness;
    harness.startRelay();
    harness.controller->startPairing();
    const PairingGrant grant =
        harness.run(harness.pair(*harness.controller->pairingCode(), "Phone"));
    // Waits until the pairing code has closed, so the pairing has finished before the device's
    // account and the store's service are read.
    harness.runUntil([&] { return !harness.controller->pairingCode(); });
    const std::string account = grant.deviceID.uuidString();
    // The device's key is kept under this service, with the device's UUID string as its account;
    // the checks below look it up by both.
    const std::string service = harness.controller->store().service();

    control::ControlCommands commands(*harness.controller, {});
    // The in-memory secret store now fails as locked, so deleting the device's key during the
    // revoke fails while the revoke itself goes through.
    harness.memorySecrets.failNextCalls(SecretStoreError::locked);
    const Json answer = commands.handle({{"command", "revoke"}, {"device", "Phone"}});
    EXPECT_FALSE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["revoked"]["deviceID"], account);
    EXPECT_NE(answer.value("warning", "").find("deleted when the relay next starts"),
              std::string::npos)
        << answer;
    const Json warnings = commands.handle({{"command", "status"}})["warnings"];
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].get<std::string>().find(account), std::string::npos);
    EXPECT_TRUE(commands.handle({{"command", "devices"}})["devices"].empty());
    // The key outlives the revoke; only the restart below removes it.
    EXPECT_TRUE(harness.memorySecrets.contains(service, account));

    harness.stopRelay();
    // Starting again carries out the deletion the warning promised, so both the key and the
    // device's metadata are gone.
    harness.startRelay();
    EXPECT_FALSE(harness.memorySecrets.contains(service, account));
    EXPECT_TRUE(harness.controller->store().metadata().empty());
    // The old PSK no longer opens a session with the restarted relay.
    EXPECT_THROW(harness.run(harness.openPaired(grant.deviceID, grant.pskData)), std::exception);
    // A fresh ControlCommands after the restart reports no warnings, so the warning lasted only
    // until the key was deleted.
    control::ControlCommands restarted(*harness.controller, {});
    EXPECT_TRUE(restarted.handle({{"command", "status"}})["warnings"].empty());
}

// A revoke that nothing could store (a full disk) refuses the device at once, says why and
// what a restart would do, is listed by devices and status until it is saved, and revoking it
// again saves it once there is room.
TEST(ControlCommands, ARevokeThatCannotBeSavedIsListedUntilARetrySavesIt) {
    RelayHarness harness;
    harness.startRelay();
    const PairingGrant grant = harness.pairNewDevice("Phone");
    control::ControlCommands commands(*harness.controller, {});
    // Both the secret store (ioFailed) and settings writes (no space left on device) fail, so the
    // revoke can be saved nowhere.
    harness.memorySecrets.failNextCalls(SecretStoreError::ioFailed);
    harness.memorySettings.failNextWrites(5, std::make_error_code(std::errc::no_space_on_device));
    const Json failed = commands.handle({{"command", "revoke"}, {"device", "Phone"}});
    const std::string error = failed.value("error", "");
    for (const char* part : {"revoked, not yet saved", "No space left on device",
                             "a restart before space returns brings the device back"})
        EXPECT_NE(error.find(part), std::string::npos) << part << " in " << failed;
    // Even unsaved, the revoke refuses the device's PSK at once.
    EXPECT_THROW(harness.run(harness.openPaired(grant.deviceID, grant.pskData)), std::exception);

    const Json status = commands.handle({{"command", "status"}});
    ASSERT_EQ(status["unsavedRevokes"].size(), 1u) << status;
    EXPECT_EQ(status["unsavedRevokes"][0]["deviceID"], grant.deviceID.uuidString());
    // The warning counts the unsaved revokes, so one gives "1 revoke not saved".
    EXPECT_EQ(status["warnings"][0], "1 revoke not saved") << status["warnings"];
    const Json devices = commands.handle({{"command", "devices"}})["devices"];
    ASSERT_EQ(devices.size(), 1u);
    // The revoked device stays listed, marked as not saved and not available, so it can still be
    // revoked again by name.
    EXPECT_EQ(devices[0]["revokeNotSaved"], true);
    EXPECT_EQ(devices[0]["available"], false);

    // With a count of zero, settings writes succeed again, as when disk space returns.
    harness.memorySettings.failNextWrites(0);
    // Revoking the same name again is the retry: it saves the revoke, and the device then leaves
    // both the unsaved list and devices.
    const Json saved = commands.handle({{"command", "revoke"}, {"device", "Phone"}});
    EXPECT_FALSE(saved.contains("error")) << saved;
    EXPECT_TRUE(commands.handle({{"command", "status"}})["unsavedRevokes"].empty());
    EXPECT_TRUE(commands.handle({{"command", "devices"}})["devices"].empty());
    harness.stopRelay();
    // No metadata after the restart shows that the retried revoke was saved.
    harness.startRelay();
    EXPECT_TRUE(harness.controller->store().metadata().empty());
}

// The kind of a pairing code: "computer" opens one that takes only CPace and status says so; a
// kind the relay does not know is refused and opens nothing.
TEST(ControlCommands, PairOpensACodeOfTheKindAskedForAndRefusesOthers) {
    RelayHarness harness;
    harness.startRelay();
    control::ControlCommands commands(*harness.controller, {});
    // Each bad kind (an unknown string, a boolean, null) is refused and leaves no code open.
    for (const Json& bad : {Json("phone"), Json(true), Json(nullptr)}) {
        const Json refused = commands.handle({{"command", "pair"}, {"kind", bad}});
        EXPECT_TRUE(refused.contains("error")) << bad;
        EXPECT_FALSE(harness.controller->pairingCode()) << bad;
    }
    // Each known kind opens a code whose kind is echoed in the answer and in status; the second
    // pair replaces the first's kind.
    for (const char* kind : {"any", "computer"}) {
        const Json opened = commands.handle({{"command", "pair"}, {"kind", kind}});
        EXPECT_EQ(opened["kind"], kind);
        EXPECT_EQ(commands.handle({{"command", "status"}})["pairing"]["kind"], kind);
    }
    // The last pair asked for computer, so that is the kind the controller holds.
    EXPECT_EQ(harness.controller->pairingCodeKind(), PairingCodeKind::computer);
    // A pair request without a kind opens an "any" code.
    EXPECT_EQ(commands.handle({{"command", "pair"}})["kind"], "any") << "any, unless asked";
}

// status tells the last pairing's device as it is now, not as it was when it paired: approved,
// it is no longer held; revoked, it is gone.
TEST(ControlCommands, StatusTellsTheLastPairedDeviceAsItIsNow) {
    RelayHarness harness;
    harness.startRelay();
    // A probe from the same address before the code opens is the one piece of evidence the held
    // pairing shows below.
    harness.run(harness.probePairing("127.0.0.2"));
    harness.controller->startPairing();
    const PairingGrant grant =
        harness.run(harness.pair(*harness.controller->pairingCode(), "Phone", "127.0.0.2"));
    harness.runUntil([&] { return !harness.controller->pairingCode(); });
    control::ControlCommands commands(*harness.controller, {});
    // Asks status anew on each call, so every read shows the last pairing's device as it is at
    // that moment.
    const auto lastPairing = [&] {
        return commands.handle({{"command", "status"}})["lastPairing"];
    };
    ASSERT_EQ(lastPairing()["held"], true);
    EXPECT_EQ(lastPairing()["evidence"].size(), 1u);

    // Approving releases the hold and clears the evidence, while result and deviceID stay.
    EXPECT_FALSE(commands.handle({{"command", "approve"}, {"device", "Phone"}}).contains("error"));
    Json last = lastPairing();
    EXPECT_EQ(last["result"], "paired");
    EXPECT_EQ(last["deviceID"], grant.deviceID.uuidString());
    EXPECT_EQ(last["held"], false) << last;
    EXPECT_TRUE(last["evidence"].empty()) << last;
    EXPECT_FALSE(last.contains("revoked")) << last;

    // Revoking keeps the last pairing's deviceID and adds revoked, true.
    EXPECT_FALSE(commands.handle({{"command", "revoke"}, {"device", "Phone"}}).contains("error"));
    last = lastPairing();
    EXPECT_EQ(last["deviceID"], grant.deviceID.uuidString());
    EXPECT_EQ(last["held"], false) << last;
    EXPECT_EQ(last["revoked"], true) << last;
}

// A device's settings and the answers to waiting requests: each bad request is refused with a
// usage error and changes nothing; good ones show in the devices list.
TEST(ControlCommands, DeviceSettingsAndAnswersRefuseBadRequestsAndChangeNothing) {
    RelayHarness harness;
    harness.startRelay();
    harness.pairNewDevice("Phone");
    control::ControlCommands commands(*harness.controller, {});
    // A well-formed fingerprint; the bad requests below use a short one and this one with its
    // "SHA256:" prefix cut off.
    const std::string fingerprint = "SHA256:GKJQKPlvNJ4QbHVwTPb2VLgSk8pse9vVD9PGnR0Ygoo";
    // Reads only approval and keys of the first listed device, the part every refused request must
    // leave as it was.
    const auto settingsOf = [&] {
        const Json device = commands.handle({{"command", "devices"}})["devices"][0];
        return Json{{"approval", device["approval"]}, {"keys", device["keys"]}};
    };
    EXPECT_EQ(settingsOf(), (Json{{"approval", "allow"}, {"keys", "all"}}));

    // Each request is refused for one reason: no device, an unknown device, an unknown approval or
    // keys word, a malformed or non-string fingerprint, a good approval with a bad key (so neither
    // part applies), a request ID given as a string, an unknown decision, an unknown request, or
    // an empty device name.
    const Json bad[] = {
        {{"command", "device-settings"}, {"approval", "ask"}},
        {{"command", "device-settings"}, {"device", "Tablet"}, {"approval", "ask"}},
        {{"command", "device-settings"}, {"device", "Phone"}, {"approval", "sometimes"}},
        {{"command", "device-settings"}, {"device", "Phone"}, {"keys", "some"}},
        {{"command", "device-settings"}, {"device", "Phone"}, {"keys", {"SHA256:short"}}},
        {{"command", "device-settings"}, {"device", "Phone"}, {"keys", {fingerprint, 7}}},
        {{"command", "device-settings"},
         {"device", "Phone"},
         {"approval", "ask"},
         {"keys", {fingerprint.substr(7)}}},
        {{"command", "decide"}, {"request", "1"}, {"decision", "allow"}},
        {{"command", "decide"}, {"request", 1}, {"decision", "maybe"}},
        {{"command", "decide"}, {"request", 999}, {"decision", "deny"}},
        {{"command", "activity"}, {"device", ""}},
    };
    for (const Json& request : bad) {
        const Json answer = commands.handle(request);
        // A refusal carries usage true, unlike the plain error a failed write gives further down.
        EXPECT_TRUE(answer.value("usage", false)) << request << " -> " << answer;
        EXPECT_EQ(settingsOf(), (Json{{"approval", "allow"}, {"keys", "all"}})) << request;
    }

    const Json changed = commands.handle({{"command", "device-settings"},
                                          {"device", "Phone"},
                                          {"approval", "ask"},
                                          {"keys", {fingerprint, fingerprint}}});
    // The two identical fingerprints are stored once.
    EXPECT_EQ(changed["device"]["keys"], Json::array({fingerprint})) << changed;
    EXPECT_EQ(settingsOf(), (Json{{"approval", "ask"}, {"keys", {fingerprint}}}));
    // A store that cannot write keeps what was there.
    harness.memorySettings.failNextWrites();
    // A failed write answers with an error and leaves the earlier settings in place.
    EXPECT_TRUE(
        commands.handle({{"command", "device-settings"}, {"device", "Phone"}, {"keys", "all"}})
            .contains("error"));
    EXPECT_EQ(settingsOf(), (Json{{"approval", "ask"}, {"keys", {fingerprint}}}));
    // The same request succeeds once writes do; approval, absent from the request, stays "ask".
    commands.handle({{"command", "device-settings"}, {"device", "Phone"}, {"keys", "all"}});
    EXPECT_EQ(settingsOf(), (Json{{"approval", "ask"}, {"keys", "all"}}));
}

// config get and set, setting by setting: the whole answer the CLI prints from, and every
// refused request a usage error that changes nothing.
TEST(ControlCommands, ConfigAnswersForEverySettingAndRefusesWhatNoneTakes) {
    RelayHarness harness;
    harness.startRelay();
    control::ControlCommands commands(*harness.controller, {});
    const auto get = [&](const std::string& key) {
        return commands.handle({{"command", "config-get"}, {"key", key}});
    };
    const auto set = [&](const std::string& key, const Json& value) {
        return commands.handle({{"command", "config-set"}, {"key", key}, {"value", value}});
    };
    // Builds the exact answer a refused request must equal: the message and usage true, with no
    // other fields.
    const auto usage = [](const std::string& message) {
        return Json{{"error", message}, {"usage", true}};
    };

    // "yes" is taken for a boolean setting and answered as true.
    EXPECT_EQ(set("hide-dock-icon", "yes"), (Json{{"key", "hide-dock-icon"}, {"value", true}}));
    EXPECT_EQ(set("launch-at-login", true), (Json{{"key", "launch-at-login"}, {"value", true}}));
    // The secret store cannot change while the relay runs: value stays "memory", atNextStart holds
    // the choice, and the warning says when the keys move.
    EXPECT_EQ(set("secret-store", "file"),
              (Json{{"key", "secret-store"},
                    {"value", "memory"},
                    {"atNextStart", "file"},
                    {"warning",
                     "the relay keeps its keys in memory until it restarts; the keys "
                     "move then (stop it and run kestrel-relay serve again)"}}));
    // A path where nothing listens; the override is still stored, with a warning that it waits
    // until the path exists.
    const std::string missing = "/tmp/kestrel-no-agent-here.sock";
    const Json override = set("socket-override", missing);
    EXPECT_EQ(override["value"], missing);
    EXPECT_NE(override.value("warning", "").find("until it exists"), std::string::npos) << override;

    // The message for an unknown key names every known setting, in this order.
    const std::string unknown =
        "unknown setting \u201Cnope\u201D (known: socket-override, hide-dock-icon, "
        "launch-at-login, "
        "secret-store)";
    const std::vector<std::pair<Json, Json>> refused = {
        {{{"command", "config-get"}, {"key", "nope"}}, usage(unknown)},
        {{{"command", "config-set"}, {"key", "nope"}, {"value", "1"}}, usage(unknown)},
        {{{"command", "config-set"}, {"key", "hide-dock-icon"}}, usage("config-set needs a value")},
        {{{"command", "config-set"}, {"key", "hide-dock-icon"}, {"value", "maybe"}},
         usage("hide-dock-icon takes true or false")},
        {{{"command", "config-set"}, {"key", "launch-at-login"}, {"value", 2}},
         usage("launch-at-login takes true or false")},
        {{{"command", "config-set"}, {"key", "socket-override"}, {"value", 5}},
         usage("socket-override takes a path (or \"\" for none)")},
        {{{"command", "config-set"}, {"key", "secret-store"}, {"value", "vault"}},
         usage("secret-store takes auto, file or secret-service")},
    };
    // Each refused request must equal its usage answer exactly, with nothing added.
    for (const auto& [request, answer] : refused) EXPECT_EQ(commands.handle(request), answer);
    // The refusals changed nothing, so the values set at the top still read back.
    EXPECT_EQ(get("hide-dock-icon")["value"], true);
    EXPECT_EQ(get("launch-at-login")["value"], true);
    EXPECT_EQ(get("socket-override")["value"], missing);
    EXPECT_EQ(get("secret-store")["atNextStart"], "file");
}

}  // namespace
}  // namespace kestrel::testing
