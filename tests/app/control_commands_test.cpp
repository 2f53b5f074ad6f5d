// The control socket's answers, from a relay controller on loopback with in-memory platform
// services whose failures the tests choose.

#include "app/relay/control_commands.hpp"

#include <gtest/gtest.h>

#include "relay/relay_harness.hpp"

namespace kestrel::testing {
namespace {

using Json = nlohmann::json;

TEST(ControlCommands, ARevokeWhoseKeyCannotBeDeletedYetIsARevokeWithAWarning) {
    RelayHarness harness;
    harness.startRelay();
    harness.controller->startPairing();
    const PairingGrant grant =
        harness.run(harness.pair(*harness.controller->pairingCode(), "Phone"));
    harness.runUntil([&] { return !harness.controller->pairingCode(); });
    const std::string account = grant.deviceID.uuidString();
    const std::string service = harness.controller->store().service();

    control::ControlCommands commands(*harness.controller, {});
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
    EXPECT_TRUE(harness.memorySecrets.contains(service, account));

    harness.stopRelay();
    harness.startRelay();
    EXPECT_FALSE(harness.memorySecrets.contains(service, account));
    EXPECT_TRUE(harness.controller->store().metadata().empty());
    EXPECT_THROW(harness.run(harness.openPaired(grant.deviceID, grant.pskData)), std::exception);
    control::ControlCommands restarted(*harness.controller, {});
    EXPECT_TRUE(restarted.handle({{"command", "status"}})["warnings"].empty());
}

// The kind of a pairing code: "computer" opens one that takes only CPace and status says so; a
// kind the relay does not know is refused and opens nothing.
TEST(ControlCommands, PairOpensACodeOfTheKindAskedForAndRefusesOthers) {
    RelayHarness harness;
    harness.startRelay();
    control::ControlCommands commands(*harness.controller, {});
    for (const Json& bad : {Json("phone"), Json(true), Json(nullptr)}) {
        const Json refused = commands.handle({{"command", "pair"}, {"kind", bad}});
        EXPECT_TRUE(refused.contains("error")) << bad;
        EXPECT_FALSE(harness.controller->pairingCode()) << bad;
    }
    for (const char* kind : {"any", "computer"}) {
        const Json opened = commands.handle({{"command", "pair"}, {"kind", kind}});
        EXPECT_EQ(opened["kind"], kind);
        EXPECT_EQ(commands.handle({{"command", "status"}})["pairing"]["kind"], kind);
    }
    EXPECT_EQ(harness.controller->pairingCodeKind(), PairingCodeKind::computer);
    EXPECT_EQ(commands.handle({{"command", "pair"}})["kind"], "any") << "any, unless asked";
}

// A device's settings and the answers to waiting requests: each bad request is refused with a
// usage error and changes nothing; good ones show in the devices list.
TEST(ControlCommands, DeviceSettingsAndAnswersRefuseBadRequestsAndChangeNothing) {
    RelayHarness harness;
    harness.startRelay();
    harness.pairNewDevice("Phone");
    control::ControlCommands commands(*harness.controller, {});
    const std::string fingerprint = "SHA256:GKJQKPlvNJ4QbHVwTPb2VLgSk8pse9vVD9PGnR0Ygoo";
    const auto settingsOf = [&] {
        const Json device = commands.handle({{"command", "devices"}})["devices"][0];
        return Json{{"approval", device["approval"]}, {"keys", device["keys"]}};
    };
    EXPECT_EQ(settingsOf(), (Json{{"approval", "allow"}, {"keys", "all"}}));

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
        EXPECT_TRUE(answer.value("usage", false)) << request << " -> " << answer;
        EXPECT_EQ(settingsOf(), (Json{{"approval", "allow"}, {"keys", "all"}})) << request;
    }

    const Json changed = commands.handle({{"command", "device-settings"},
                                          {"device", "Phone"},
                                          {"approval", "ask"},
                                          {"keys", {fingerprint, fingerprint}}});
    EXPECT_EQ(changed["device"]["keys"], Json::array({fingerprint})) << changed;
    EXPECT_EQ(settingsOf(), (Json{{"approval", "ask"}, {"keys", {fingerprint}}}));
    // A store that cannot write keeps what was there.
    harness.memorySettings.failNextWrites();
    EXPECT_TRUE(
        commands.handle({{"command", "device-settings"}, {"device", "Phone"}, {"keys", "all"}})
            .contains("error"));
    EXPECT_EQ(settingsOf(), (Json{{"approval", "ask"}, {"keys", {fingerprint}}}));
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
    const auto usage = [](const std::string& message) {
        return Json{{"error", message}, {"usage", true}};
    };

    EXPECT_EQ(set("hide-dock-icon", "yes"), (Json{{"key", "hide-dock-icon"}, {"value", true}}));
    EXPECT_EQ(set("launch-at-login", true), (Json{{"key", "launch-at-login"}, {"value", true}}));
    EXPECT_EQ(set("secret-store", "file"),
              (Json{{"key", "secret-store"},
                    {"value", "memory"},
                    {"atNextStart", "file"},
                    {"warning",
                     "the relay keeps its keys in memory until it restarts; the keys "
                     "move then (stop it and run kestrel-relay serve again)"}}));
    const std::string missing = "/tmp/kestrel-no-agent-here.sock";
    const Json override = set("socket-override", missing);
    EXPECT_EQ(override["value"], missing);
    EXPECT_NE(override.value("warning", "").find("until it exists"), std::string::npos) << override;

    const std::string unknown =
        "unknown setting \"nope\" (known: socket-override, hide-dock-icon, launch-at-login, "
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
    for (const auto& [request, answer] : refused) EXPECT_EQ(commands.handle(request), answer);
    EXPECT_EQ(get("hide-dock-icon")["value"], true);
    EXPECT_EQ(get("launch-at-login")["value"], true);
    EXPECT_EQ(get("socket-override")["value"], missing);
    EXPECT_EQ(get("secret-store")["atNextStart"], "file");
}

}  // namespace
}  // namespace kestrel::testing
