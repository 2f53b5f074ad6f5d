// The one mapping from what the relay tells its faces to what the panel shows.

#include "app/tray/relay_link.hpp"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Json = nlohmann::json;

// Each case gives only a device's availability fields; the same ID and name are added to all, and
// relayStateFrom must turn them into the device's unavailable text, empty when it connects.
TEST(RelayStateFrom, EachDeviceSaysWhyItCannotConnect) {
    const struct {
        const char* what;
        Json device;
        std::string unavailable;
    } cases[] = {
        {"connects", {{"available", true}}, ""},
        {"its key is unreadable",
         {{"available", false}, {"reason", "the keyring is locked"}},
         "its key cannot be read: the keyring is locked"},
        {"revoked, not saved",
         {{"available", false},
          {"revokeNotSaved", true},
          {"reason", "revoked, not yet saved (no space left on device)"}},
         "revoked, not yet saved (no space left on device): refused until the relay stops"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Json device = test.device;
        device["deviceID"] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        device["displayName"] = "Phone";
        // A full "state" event: running status, a one-device list and empty settings.
        const RelayState state = relayStateFrom({{"event", "state"},
                                                 {"status", {{"running", true}}},
                                                 {"devices", Json::array({device})},
                                                 {"settings", Json::object()}});
        // ASSERT ends this case before devices[0] would be read from an empty list.
        ASSERT_EQ(state.devices.size(), 1u);
        EXPECT_EQ(state.devices[0].unavailable, test.unavailable);
    }
}

// The line under the pair button says how the last window ended: the device that paired (until
// it is revoked), or why none did.
TEST(RelayStateFrom, TheLastPairingIsOneLine) {
    // A null lastPairing means none yet; a pairing revoked since and an expired window both give
    // an empty line, a failure shows the relay's message unchanged, and names appear in curly
    // quotes.
    const struct {
        const char* what;
        Json lastPairing;
        std::string line;
    } cases[] = {
        {"none yet", nullptr, ""},
        {"paired", {{"result", "paired"}, {"displayName", "Pixel"}}, "\u201CPixel\u201D paired."},
        {"paired and held",
         {{"result", "paired"}, {"displayName", "Pixel"}, {"held", true}},
         "\u201CPixel\u201D paired, and is held: see why below before you allow it."},
        {"revoked since", {{"result", "paired"}, {"displayName", "Pixel"}, {"revoked", true}}, ""},
        {"failed", {{"result", "failed"}, {"message", "5 wrong codes"}}, "5 wrong codes"},
        {"expired", {{"result", "expired"}}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Only status is given, without event, devices or settings, so the line comes from
        // status.lastPairing alone.
        const RelayState state =
            relayStateFrom({{"status", {{"running", true}, {"lastPairing", test.lastPairing}}}});
        EXPECT_EQ(state.pairingMessage, test.line);
    }
}

}  // namespace
}  // namespace kestrel
