#include "relay/paired_device_store.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/file_settings_store.hpp"
#include "protocol/pairing.hpp"
#include "protocol/pairing_grant.hpp"
#include "protocol/relay_envelope.hpp"
#include "relay/display_name.hpp"
#include "relay_harness.hpp"

#include "support/memory_secret_store.hpp"
#include "support/memory_settings_store.hpp"

namespace kestrel {
namespace {

constexpr std::string_view service = "test.psk";

PairedDevice makeDevice(std::string name) {
    return PairedDevice(UUID::random(), std::move(name), SymmetricKey::random(32),
                        std::chrono::system_clock::now());
}

class PairedDeviceStoreTest : public ::testing::Test {
protected:
    PairedDeviceStore reopen() {
        PairedDeviceStore store(secrets_, settings_, std::string(service));
        store.load();
        return store;
    }

    nlohmann::json storedMetadata() const {
        return settings_.value("pairedDeviceMetadata").value_or(nullptr);
    }

    MemorySecretStore secrets_;
    MemorySettingsStore settings_;
};

TEST_F(PairedDeviceStoreTest, DevicesSurviveAReopenWithTheirKeysAndDates) {
    PairedDeviceStore store = reopen();
    EXPECT_TRUE(store.devices().empty());
    EXPECT_FALSE(settings_.value("pairedDeviceMetadata")) << "a first start writes nothing";

    const PairedDevice phone = makeDevice("Phone");
    const PairedDevice tablet = makeDevice("Tablet");
    store.add(phone);
    store.add(tablet);
    store.touch(phone.deviceID, phone.pairedAt);
    store.touch(UUID::random(), phone.pairedAt);  // unknown: nothing changes

    const auto reopened = reopen().devices();
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened[0].deviceID, phone.deviceID);
    EXPECT_EQ(reopened[0].pskData, phone.pskData);
    EXPECT_TRUE(reopened[0].lastUsedAt);
    EXPECT_FALSE(reopened[1].lastUsedAt);
    EXPECT_EQ(storedMetadata()[0]["deviceID"], phone.deviceID.uuidString());
    EXPECT_FALSE(storedMetadata()[1].contains("lastUsedAt"));
}

TEST_F(PairedDeviceStoreTest, UseIsWrittenAtFirstAndThenAtMostOnceAMinute) {
    PairedDeviceStore store = reopen();
    const PairedDevice phone = makeDevice("Phone");
    store.add(phone);
    // Whole seconds: the stored form does not keep nanoseconds.
    const Date first = std::chrono::floor<std::chrono::seconds>(phone.pairedAt);
    const auto storedUse = [&] { return reopen().devices().front().lastUsedAt; };

    store.touch(phone.deviceID, first);
    EXPECT_EQ(storedUse(), first) << "a first use is written at once";
    store.touch(phone.deviceID, first + std::chrono::seconds(59));
    EXPECT_EQ(store.metadata().front().lastUsedAt, first + std::chrono::seconds(59));
    EXPECT_EQ(storedUse(), first) << "within the minute: memory only";
    store.touch(phone.deviceID, first + std::chrono::seconds(60));
    EXPECT_EQ(storedUse(), first + std::chrono::seconds(60));
    store.touch(phone.deviceID, first);
    EXPECT_EQ(storedUse(), first) << "a clock set back is written at once";

    // Any other change writes the newest use with it.
    store.touch(phone.deviceID, first + std::chrono::seconds(10));
    store.add(makeDevice("Tablet"));
    EXPECT_EQ(storedUse(), first + std::chrono::seconds(10));
}

TEST_F(PairedDeviceStoreTest, PairingAgainReplacesTheDeviceAtTheEnd) {
    PairedDeviceStore store = reopen();
    PairedDevice phone = makeDevice("Phone");
    store.add(phone);
    store.add(makeDevice("Tablet"));
    phone.pskData = SymmetricKey::random(32);
    phone.displayName = "Renamed";
    store.add(phone);
    const auto devices = reopen().devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].displayName, "Renamed");
    EXPECT_EQ(devices[1].pskData, phone.pskData);
}

TEST(UniqueDisplayNameTest, ANameAlreadyShownGetsTheFirstFreeSuffix) {
    const std::string long63(63, 'x');
    const std::string emoji = "\U0001F600";
    std::string emoji64;
    for (int i = 0; i < 64; ++i) emoji64 += emoji;
    std::string emoji60;
    for (int i = 0; i < 60; ++i) emoji60 += emoji;
    const struct {
        const char* what;
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    } cases[] = {
        {"free", "Laptop", {"Phone"}, "Laptop"},
        {"nothing taken", "Laptop", {}, "Laptop"},
        {"taken", "Laptop", {"Laptop"}, "Laptop (2)"},
        {"case differs only", "laptop", {"Laptop"}, "laptop (2)"},
        {"non-ASCII case", "\u00C9CRAN", {"\u00E9cran"}, "\u00C9CRAN (2)"},
        {"suffix taken too", "vm", {"vm", "VM (2)", "vm (3)"}, "vm (4)"},
        {"gap in suffixes", "vm", {"vm", "vm (3)"}, "vm (2)"},
        {"a suffixed name sent", "vm (2)", {"vm (2)"}, "vm (2) (2)"},
        {"suffix alone free", "vm (2)", {"vm"}, "vm (2)"},
        {"cut to fit", long63, {long63}, std::string(60, 'x') + " (2)"},
        {"cut between characters", emoji64, {emoji64}, emoji60 + " (2)"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(uniqueDisplayName(row.name, row.taken), row.expected) << row.what;
    }
}

// Two devices never show under names alike, nor under the relay's: the later one is suffixed,
// whether it pairs now (stored at once or once it confirms its key) or was stored so by a relay
// that kept such names apart; a device paired again under its ID is not counted against itself.
TEST_F(PairedDeviceStoreTest, NamesAlreadyShownAreSuffixed) {
    PairedDeviceStore store(secrets_, settings_, std::string(service));
    store.setReservedNames({"vm"});
    store.load();
    PairedDevice first = makeDevice("Laptop");
    store.add(first);
    store.add(makeDevice("laptop"));
    store.add(makeDevice("vm"));
    const PairedDevice waiting = makeDevice("Laptop");
    store.addUnconfirmed(waiting);
    store.add(makeDevice("Laptop"));
    ASSERT_TRUE(store.confirm(waiting.deviceID));
    first.pskData = SymmetricKey::random(32);
    store.add(first);  // paired again under its ID: keeps its name
    std::vector<std::string> names;
    for (const DeviceMetadata& device : store.metadata()) names.push_back(device.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"laptop (2)", "vm (2)", "Laptop (4)", "Laptop (3)",
                                               "Laptop"}));
    EXPECT_EQ(storedMetadata()[0]["displayName"], "laptop (2)");
}

TEST_F(PairedDeviceStoreTest, ADeviceListWithNamesAlikeLoadsWithTheLaterOnesSuffixed) {
    const auto stored = [](const PairedDevice& device) {
        return nlohmann::json{{"deviceID", device.deviceID.uuidString()},
                              {"displayName", device.displayName},
                              {"pairedAt", 1.5}};
    };
    const PairedDevice first = makeDevice("vm");
    const PairedDevice second = makeDevice("vm");
    for (const PairedDevice& device : {first, second})
        secrets_.save(std::string(service), device.deviceID.uuidString(), device.pskData.bytes());
    settings_.setValue("pairedDeviceMetadata",
                       nlohmann::json::array({stored(first), stored(second)}));
    PairedDeviceStore store = reopen();
    const auto devices = store.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].displayName, "vm");
    EXPECT_EQ(devices[1].displayName, "vm (2)");
    EXPECT_EQ(devices[1].deviceID, second.deviceID);
    store.touch(first.deviceID, first.pairedAt);  // a write: the names shown are stored
    EXPECT_EQ(storedMetadata()[1]["displayName"], "vm (2)");
}

TEST_F(PairedDeviceStoreTest, AKeyTheStoreReportsAbsentUnpairsTheDevice) {
    PairedDeviceStore store = reopen();
    const PairedDevice gone = makeDevice("Gone");
    store.add(gone);
    store.add(makeDevice("Kept"));
    secrets_.remove(service, gone.deviceID.uuidString());

    PairedDeviceStore reopened = reopen();
    ASSERT_EQ(reopened.devices().size(), 1u);
    reopened.add(makeDevice("New"));
    EXPECT_EQ(storedMetadata().size(), 2u) << "the next write drops the unpaired device";
}

// A locked keyring at start-up must not unpair anyone: the device stays listed, out of service,
// its metadata survives other writes, and it comes back once its key can be read.
TEST_F(PairedDeviceStoreTest, AFailingSecretStoreKeepsTheDeviceOutOfServiceNotUnpaired) {
    const PairedDevice phone = makeDevice("Phone");
    reopen().add(phone);

    secrets_.setLastingFailure(SecretStoreError::locked);
    PairedDeviceStore store = reopen();
    EXPECT_TRUE(store.devices().empty());
    ASSERT_EQ(store.unavailableDevices().size(), 1u);
    EXPECT_FALSE(store.device(phone.deviceID));

    secrets_.setLastingFailure(std::nullopt);
    store.add(makeDevice("Tablet"));
    EXPECT_EQ(storedMetadata().size(), 2u);
    ASSERT_TRUE(store.device(phone.deviceID));
    EXPECT_TRUE(store.unavailableDevices().empty());
}

TEST_F(PairedDeviceStoreTest, UnreadableMetadataIsKeptAsideNotOverwritten) {
    const nlohmann::json broken = nlohmann::json::array({{{"deviceID", "not a uuid"}}});
    settings_.setValue("pairedDeviceMetadata", broken);
    PairedDeviceStore store = reopen();
    EXPECT_TRUE(store.warning());
    EXPECT_TRUE(store.metadata().empty());
    store.add(makeDevice("Phone"));
    EXPECT_EQ(settings_.value("pairedDeviceMetadataUnreadable"), broken);
    EXPECT_EQ(storedMetadata().size(), 1u);
}

TEST_F(PairedDeviceStoreTest, ADeviceThatCannotBeStoredIsNotAdded) {
    PairedDeviceStore store = reopen();
    secrets_.failNextCalls(SecretStoreError::locked);
    EXPECT_THROW(store.add(makeDevice("Phone")), std::system_error);
    settings_.failNextWrites();
    const PairedDevice tablet = makeDevice("Tablet");
    EXPECT_THROW(store.add(tablet), std::system_error);
    EXPECT_TRUE(store.metadata().empty());
    EXPECT_FALSE(secrets_.contains(service, tablet.deviceID.uuidString()));
}

// A revoke must hold across restarts even when the secret store will not delete the key: the
// device is gone at once and for good, and its key goes at the first start that can delete it.
TEST_F(PairedDeviceStoreTest, ARevokeSticksWhenTheKeyCannotBeDeletedAndTheKeyGoesLater) {
    const PairedDevice phone = makeDevice("Phone");
    const PairedDevice tablet = makeDevice("Tablet");
    const std::string phoneAccount = phone.deviceID.uuidString();
    {
        PairedDeviceStore store = reopen();
        store.add(phone);
        store.add(tablet);
        secrets_.failNextCalls(SecretStoreError::locked);
        EXPECT_NO_THROW(store.remove(phone.deviceID));
        ASSERT_EQ(store.metadata().size(), 1u);
        EXPECT_TRUE(store.keysAwaitingDeletion().contains(phone.deviceID));
        EXPECT_EQ(storedMetadata().size(), 1u) << "the device leaves the stored list at once";
    }
    ASSERT_TRUE(secrets_.contains(service, phoneAccount));

    secrets_.setLastingFailure(SecretStoreError::locked);
    {
        const PairedDeviceStore store = reopen();
        EXPECT_EQ(store.metadata().size(), 1u) << "not even listed as unavailable";
        EXPECT_FALSE(store.keysAwaitingDeletion().at(phone.deviceID).empty()) << "the reason";
    }
    EXPECT_TRUE(secrets_.contains(service, phoneAccount));

    secrets_.setLastingFailure(std::nullopt);
    const PairedDeviceStore store = reopen();
    EXPECT_FALSE(secrets_.contains(service, phoneAccount));
    EXPECT_TRUE(store.keysAwaitingDeletion().empty());
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].deviceID, tablet.deviceID);
    EXPECT_TRUE(reopen().keysAwaitingDeletion().empty()) << "the retry is not repeated";
}

// Also when the stored device list could not be rewritten: the record of the revoke suffices.
TEST_F(PairedDeviceStoreTest, ARevokedDeviceStaysGoneThoughItsMetadataWasNotRewritten) {
    const PairedDevice phone = makeDevice("Phone");
    reopen().add(phone);
    const nlohmann::json listed = storedMetadata();
    PairedDeviceStore store = reopen();
    secrets_.failNextCalls(SecretStoreError::locked);
    store.remove(phone.deviceID);
    settings_.setValue("pairedDeviceMetadata", listed);  // as if that write had been lost

    secrets_.setLastingFailure(SecretStoreError::locked);
    EXPECT_TRUE(reopen().metadata().empty()) << "not even listed as unavailable";
    secrets_.setLastingFailure(std::nullopt);
    EXPECT_TRUE(reopen().metadata().empty());
    EXPECT_FALSE(secrets_.contains(service, phone.deviceID.uuidString()));
    EXPECT_TRUE(reopen().metadata().empty()) << "with its key gone it stays unpaired";
}

TEST_F(PairedDeviceStoreTest, ADevicePairedAgainAfterARevokeKeepsItsNewKey) {
    PairedDevice phone = makeDevice("Phone");
    PairedDeviceStore store = reopen();
    store.add(phone);
    secrets_.failNextCalls(SecretStoreError::locked);
    store.remove(phone.deviceID);
    phone.pskData = SymmetricKey::random(32);
    store.add(phone);

    const PairedDeviceStore reopened = reopen();
    ASSERT_EQ(reopened.devices().size(), 1u);
    EXPECT_EQ(reopened.devices()[0].pskData, phone.pskData);
}

// A revoke is stored by whichever write succeeds first: deleting the key, else listing it for
// deletion; rewriting the device list keeps it out too, though its key stays. The device is
// out of service at once whatever storage says; only when neither the key could be deleted nor
// listed is the revoke unsaved (thrown, kept for a retry).
TEST_F(PairedDeviceStoreTest, ARevokeIsStoredByTheFirstWriteThatSucceeds) {
    struct Case {
        const char* name;
        bool keyDeletionFails;
        int settingsWritesFailing;  // in order: the keys to delete, then the device list
        bool throws;
        bool keptOutAfterRestart;
    };
    for (const Case& c : {Case{"all written", false, 0, false, true},
                          Case{"key deleted, no setting written", false, 5, false, true},
                          Case{"key listed for deletion", true, 0, false, true},
                          Case{"only the device list written", true, 1, true, true},
                          Case{"nothing written", true, 5, true, false}}) {
        SCOPED_TRACE(c.name);
        secrets_ = MemorySecretStore();
        settings_ = MemorySettingsStore();
        const PairedDevice phone = makeDevice("Phone");
        PairedDeviceStore store = reopen();
        store.add(phone);
        if (c.keyDeletionFails) secrets_.failNextCalls(SecretStoreError::ioFailed);
        settings_.failNextWrites(c.settingsWritesFailing,
                                 std::make_error_code(std::errc::no_space_on_device));
        if (c.throws) {
            EXPECT_THROW(store.remove(phone.deviceID), std::system_error);
            ASSERT_EQ(store.unsavedRevokes().size(), 1u);
            const auto& unsaved = store.unsavedRevokes().at(phone.deviceID);
            EXPECT_EQ(unsaved.metadata.displayName, "Phone");
            EXPECT_NE(unsaved.reason.find("No space left on device"), std::string::npos)
                << unsaved.reason;
            EXPECT_EQ(unsaved.keptOutAfterRestart, c.keptOutAfterRestart);
        } else {
            EXPECT_NO_THROW(store.remove(phone.deviceID));
            EXPECT_TRUE(store.unsavedRevokes().empty());
        }
        EXPECT_TRUE(store.metadata().empty()) << "out of service all the same";
        EXPECT_FALSE(store.device(phone.deviceID));
        EXPECT_EQ(reopen().devices().empty(), c.keptOutAfterRestart);
    }
}

// An unsaved revoke is saved by the next write that succeeds, by a retry, or by revoking the
// device again; from then on no restart brings it back, and its key is gone.
TEST_F(PairedDeviceStoreTest, AnUnsavedRevokeIsSavedByTheNextWriteThatSucceeds) {
    struct Case {
        const char* name;
        std::function<void(PairedDeviceStore&, const PairedDevice& revoked,
                           const PairedDevice& other)>
            retry;
    };
    for (const Case& c :
         {Case{"another device's settings",
               [](PairedDeviceStore&store, const PairedDevice&, const PairedDevice&other) {
                   store.setSettings(other.deviceID, {DeviceSettings::Approval::ask, {}});
               }},
          Case{"a pairing", [](PairedDeviceStore&store, const PairedDevice&,
                               const PairedDevice&) { store.add(makeDevice("Laptop")); }},
          Case{"a retry", [](PairedDeviceStore&store, const PairedDevice&,
                             const PairedDevice&) { EXPECT_TRUE(store.retryUnsavedWrites()); }},
          Case{"revoking it again", [](PairedDeviceStore&store, const PairedDevice&revoked,
                                       const PairedDevice&) { store.remove(revoked.deviceID); }}}) {
        SCOPED_TRACE(c.name);
        secrets_ = MemorySecretStore();
        settings_ = MemorySettingsStore();
        const PairedDevice phone = makeDevice("Phone");
        const PairedDevice tablet = makeDevice("Tablet");
        PairedDeviceStore store = reopen();
        store.add(phone);
        store.add(tablet);
        secrets_.failNextCalls(SecretStoreError::ioFailed);
        settings_.failNextWrites(5);
        EXPECT_THROW(store.remove(phone.deviceID), std::system_error);
        EXPECT_EQ(reopen().devices().size(), 2u) << "not saved: a restart now brings it back";
        secrets_.failNextCalls(SecretStoreError::ioFailed);
        settings_.failNextWrites(5);
        EXPECT_FALSE(store.retryUnsavedWrites());
        settings_.failNextWrites(0);

        c.retry(store, phone, tablet);
        EXPECT_TRUE(store.unsavedRevokes().empty());
        EXPECT_FALSE(secrets_.contains(service, phone.deviceID.uuidString()));
        const PairedDeviceStore reopened = reopen();
        ASSERT_FALSE(reopened.devices().empty());
        for (const PairedDevice& device : reopened.devices())
            EXPECT_NE(device.deviceID, phone.deviceID);
    }
}

// A device is stored before it is given its key, and joins the list only once it acknowledged
// it; one that never did (the relay stopped, or the device went away) loses its key.
TEST_F(PairedDeviceStoreTest, AnUnconfirmedDeviceIsNeitherListedNorKept) {
    const PairedDevice phone = makeDevice("Phone");
    const PairedDevice tablet = makeDevice("Tablet");
    {
        PairedDeviceStore store = reopen();
        store.addUnconfirmed(phone);
        store.addUnconfirmed(tablet);
        EXPECT_TRUE(secrets_.contains(service, phone.deviceID.uuidString()));
        EXPECT_TRUE(store.metadata().empty());
        EXPECT_FALSE(store.device(phone.deviceID));
        EXPECT_TRUE(store.confirm(tablet.deviceID));
        EXPECT_FALSE(store.confirm(tablet.deviceID)) << "confirmed once";
        ASSERT_EQ(store.devices().size(), 1u);
        EXPECT_EQ(store.devices()[0].deviceID, tablet.deviceID);
    }  // the relay stops before the phone acknowledged its key
    PairedDeviceStore store = reopen();
    EXPECT_FALSE(secrets_.contains(service, phone.deviceID.uuidString()));
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].deviceID, tablet.deviceID);
    EXPECT_EQ(settings_.value("pairedDeviceMetadataUnconfirmed"), nlohmann::json::array());

    const PairedDevice laptop = makeDevice("Laptop");
    store.addUnconfirmed(laptop);
    store.discardUnconfirmed(laptop.deviceID);
    EXPECT_FALSE(secrets_.contains(service, laptop.deviceID.uuidString()));
    EXPECT_FALSE(store.confirm(laptop.deviceID));
    EXPECT_EQ(settings_.value("pairedDeviceMetadataUnconfirmed"), nlohmann::json::array());
}

TEST_F(PairedDeviceStoreTest, ADeviceThatCannotBeStoredBeforeItsKeyIsSentIsNotKept) {
    PairedDeviceStore store = reopen();
    const PairedDevice phone = makeDevice("Phone");
    settings_.failNextWrites();
    EXPECT_THROW(store.addUnconfirmed(phone), std::system_error);
    EXPECT_FALSE(secrets_.contains(service, phone.deviceID.uuidString())) << "the key is not saved";
    secrets_.failNextCalls(SecretStoreError::ioFailed);
    EXPECT_THROW(store.addUnconfirmed(phone), std::system_error);
    EXPECT_FALSE(store.confirm(phone.deviceID));
    EXPECT_TRUE(reopen().metadata().empty());
    EXPECT_EQ(settings_.value("pairedDeviceMetadataUnconfirmed"), nlohmann::json::array());
}

// A device that acknowledged its key counts itself paired: when that cannot be written it is
// served all the same and the write retried; a restart before that unpairs it.
TEST_F(PairedDeviceStoreTest, AConfirmationThatCannotBeWrittenIsRetried) {
    const PairedDevice phone = makeDevice("Phone");
    PairedDeviceStore store = reopen();
    store.addUnconfirmed(phone);
    settings_.failNextWrites();
    EXPECT_THROW(store.confirm(phone.deviceID), std::system_error);
    EXPECT_TRUE(store.device(phone.deviceID));
    EXPECT_TRUE(store.confirmationsNotSaved().contains(phone.deviceID));
    EXPECT_TRUE(store.retryUnsavedWrites());
    EXPECT_TRUE(store.confirmationsNotSaved().empty());
    const PairedDeviceStore reopened = reopen();
    ASSERT_EQ(reopened.devices().size(), 1u);
    EXPECT_EQ(reopened.devices()[0].pskData, phone.pskData);
    EXPECT_EQ(settings_.value("pairedDeviceMetadataUnconfirmed"), nlohmann::json::array());
}

// Evidence against a device that cannot be written holds the device all the same (the safe
// side), is said to be unsaved, and is written with the next write that succeeds.
TEST_F(PairedDeviceStoreTest, EvidenceThatCannotBeWrittenIsHeldAndRetried) {
    const PairedDevice phone = makeDevice("Phone");
    PairedDeviceStore store = reopen();
    store.add(phone);
    const Date now = std::chrono::system_clock::now();
    const PairingEvidence evidence{
        PairingEvidenceKind::afterUse, "192.168.1.40", 1, now, now, 1, {}};
    settings_.failNextWrites();
    EXPECT_THROW(store.addEvidence(phone.deviceID, evidence, true), std::system_error);
    EXPECT_TRUE(store.isHeld(phone.deviceID));
    EXPECT_TRUE(store.holdsNotSaved().contains(phone.deviceID));
    EXPECT_FALSE(reopen().isHeld(phone.deviceID)) << "not stored yet";
    EXPECT_TRUE(store.retryUnsavedWrites());
    EXPECT_TRUE(store.holdsNotSaved().empty());
    const PairedDeviceStore reopened = reopen();
    EXPECT_TRUE(reopened.isHeld(phone.deviceID));
    ASSERT_EQ(reopened.metadata().size(), 1u);
    EXPECT_EQ(reopened.metadata()[0].evidence.size(), 1u);
}

TEST_F(PairedDeviceStoreTest, MetadataIsReadWholeOrNotAtAll) {
    const nlohmann::json valid = {
        {"deviceID", UUID::random().uuidString()}, {"displayName", "A"}, {"pairedAt", 1.5}};
    EXPECT_EQ(decodeDeviceMetadata(nlohmann::json::array({valid})).size(), 1u);
    for (const char* missing : {"deviceID", "displayName", "pairedAt"}) {
        nlohmann::json entry = valid;
        entry.erase(missing);
        EXPECT_THROW(decodeDeviceMetadata(nlohmann::json::array({valid, entry})), DecodingFailure)
            << missing;
    }
    nlohmann::json lowerCase = valid;
    lowerCase["deviceID"] = "0a1b2c3d-0000-4000-8000-00000000000f";
    EXPECT_EQ(decodeDeviceMetadata(nlohmann::json::array({lowerCase}))[0].deviceID.uuidString(),
              "0A1B2C3D-0000-4000-8000-00000000000F");
    EXPECT_THROW(decodeDeviceMetadata(nlohmann::json::object()), DecodingFailure);
}

// A device's settings are kept apart from the metadata (whose records keep their form), survive
// a reopen and a pairing again, and go with a revoke.
TEST_F(PairedDeviceStoreTest, DeviceSettingsAreKeptBesideTheMetadata) {
    PairedDeviceStore store = reopen();
    const PairedDevice phone = makeDevice("Phone");
    const PairedDevice tablet = makeDevice("Tablet");
    store.add(phone);
    store.add(tablet);
    const nlohmann::json metadataBefore = storedMetadata();
    const DeviceSettings limited{DeviceSettings::Approval::ask,
                                 std::vector<std::string>{"SHA256:a", "SHA256:b"}};
    EXPECT_TRUE(store.setSettings(phone.deviceID, limited));
    EXPECT_FALSE(store.setSettings(UUID::random(), limited));
    EXPECT_EQ(storedMetadata(), metadataBefore);
    EXPECT_EQ(settings_.value("pairedDeviceMetadataSettings"),
              nlohmann::json({{phone.deviceID.uuidString(),
                               {{"approval", "ask"}, {"keys", {"SHA256:a", "SHA256:b"}}}}}));

    EXPECT_EQ(reopen().settings(phone.deviceID), limited);
    EXPECT_EQ(reopen().settings(tablet.deviceID), DeviceSettings{});
    store.add(phone);
    EXPECT_EQ(reopen().settings(phone.deviceID), limited) << "lost by pairing again";

    // A failed write changes nothing.
    settings_.failNextWrites();
    EXPECT_THROW(store.setSettings(phone.deviceID, {}), std::system_error);
    EXPECT_EQ(store.settings(phone.deviceID), limited);

    store.remove(phone.deviceID);
    EXPECT_EQ(settings_.value("pairedDeviceMetadataSettings"), nlohmann::json::object());
    EXPECT_EQ(store.settings(phone.deviceID), DeviceSettings{});
}

// Settings that cannot be read restrict every device instead of being dropped, and are kept
// aside at the next change.
TEST_F(PairedDeviceStoreTest, UnreadableSettingsMakeEveryDeviceAsk) {
    const PairedDevice phone = makeDevice("Phone");
    reopen().add(phone);
    for (const nlohmann::json& unreadable :
         {nlohmann::json("text"), nlohmann::json({{"not an ID", nlohmann::json::object()}}),
          nlohmann::json({{phone.deviceID.uuidString(), {{"approval", "sometimes"}}}}),
          nlohmann::json({{phone.deviceID.uuidString(), {{"keys", "all"}}}}),
          nlohmann::json({{phone.deviceID.uuidString(), {{"keys", {1}}}}})}) {
        settings_.setValue("pairedDeviceMetadataSettings", unreadable);
        PairedDeviceStore store = reopen();
        EXPECT_EQ(store.settings(phone.deviceID).approval, DeviceSettings::Approval::ask)
            << unreadable;
        ASSERT_TRUE(store.warning()) << unreadable;
        store.setSettings(phone.deviceID, {});
        EXPECT_EQ(settings_.value("pairedDeviceMetadataSettingsUnreadable"), unreadable);
        EXPECT_EQ(store.settings(phone.deviceID), DeviceSettings{});
    }
}

// A device that is given its key but never acknowledges it (it went away) is not kept: its key
// cannot connect, and nothing of it is stored.
TEST(UnacknowledgedGrantTest, TheDeviceIsDiscarded) {
    testing::RelayHarness relay;
    relay.startRelay();
    relay.controller->startPairing();
    const std::string code = *relay.controller->pairingCode();
    const PairingGrant grant = relay.run([&]() -> asio::awaitable<PairingGrant> {
        const ConnectionPreamble preamble(ConnectionMode::pairing, std::nullopt, "Phone");
        RelayClient client = co_await RelayClient::open(co_await relay.connect(), preamble,
                                                        Pairing::bootstrapPSK(code));
        const RelayEnvelope envelope = co_await client.receiveEnvelope();
        co_return PairingGrant::deserialize(envelope.payload);
    }());  // the client, and its connection, end without an acknowledgement
    relay.runUntil([&] { return !relay.controller->pairingCode(); });
    EXPECT_EQ(relay.lastPairingEnded()->result, PairingResult::failed);
    EXPECT_FALSE(
        relay.memorySecrets.contains(RelayController::keyService, grant.deviceID.uuidString()));
    EXPECT_TRUE(relay.controller->store().metadata().empty());
    EXPECT_THROW(relay.run(relay.openPaired(grant.deviceID, grant.pskData)), std::system_error);
}

// The relay's state on a file system of its own, small enough to fill to the last block: a
// 256 KiB tmpfs mounted for the test (root only, as the suite runs in CI).
class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        char pattern[] = "/tmp/kestrel-full-disk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        directory_ = pattern;
        if (mount("tmpfs", directory_.c_str(), "tmpfs", 0, mountOptions().c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }

    // Too small for a space reserve: here nothing at all can be written once the disk is full.
    virtual std::string mountOptions() const { return "size=256k,mode=0700"; }

    void TearDown() override {
        if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
        if (!directory_.empty()) rmdir(directory_.c_str());
    }

    // Takes every block that is left.
    void fill() {
        const int fd = open(fillerPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        const int error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC);
        // Not even the smallest file fits.
        EXPECT_THROW(writeFileAtomically(directory_ + "/probe", asBytes(std::string("x"))),
                     std::system_error);
    }

    void makeRoom() { ASSERT_EQ(unlink(fillerPath().c_str()), 0); }

    // The devices a relay starting now would serve.
    std::vector<PairedDevice> devicesAfterRestart() {
        FileSettingsStore settings(settingsPath());
        FileSecretStore secrets(secretsPath());
        PairedDeviceStore store(secrets, settings, std::string(service));
        store.load();
        return store.devices();
    }

    // Points a relay harness at stores in the file system.
    void useFiles(testing::RelayHarness& relay) {
        settings_.emplace(settingsPath());
        secrets_.emplace(secretsPath());
        relay.settings = &*settings_;
        relay.secrets = &*secrets_;
    }

    std::string settingsPath() const { return directory_ + "/config/settings.json"; }
    std::string secretsPath() const { return directory_ + "/data/secrets.json"; }
    std::string fillerPath() const { return directory_ + "/filler"; }

    std::string directory_;
    bool mounted_ = false;
    std::optional<FileSettingsStore> settings_;
    std::optional<FileSecretStore> secrets_;
};

bool mentionsFullDisk(const std::string& text) {
    return text.find("No space left on device") != std::string::npos;
}

TEST_F(FullDiskTest, ARevokeOnAFullDiskHoldsInMemoryAndIsSavedOnceThereIsRoom) {
    const PairedDevice phone = makeDevice("Phone");
    const PairedDevice tablet = makeDevice("Tablet");
    FileSettingsStore settings(settingsPath());
    FileSecretStore secrets(secretsPath());
    PairedDeviceStore store(secrets, settings, std::string(service));
    store.load();
    store.add(phone);
    store.add(tablet);

    fill();
    try {
        store.remove(phone.deviceID);
        ADD_FAILURE() << "a revoke that nothing stores must fail";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(mentionsFullDisk(error.what())) << error.what();
    }
    EXPECT_FALSE(store.device(phone.deviceID)) << "refused from now on";
    ASSERT_TRUE(store.unsavedRevokes().contains(phone.deviceID));
    EXPECT_FALSE(store.unsavedRevokes().at(phone.deviceID).keptOutAfterRestart);
    EXPECT_EQ(devicesAfterRestart().size(), 2u) << "nothing could be written: said plainly";
    EXPECT_FALSE(store.retryUnsavedWrites());

    makeRoom();
    EXPECT_TRUE(store.retryUnsavedWrites());
    const auto devices = devicesAfterRestart();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceID, tablet.deviceID);
    EXPECT_FALSE(secrets.load(service, phone.deviceID.uuidString())) << "its key is gone";
}

// Where the disk had room when the devices were stored, it kept a reserve, which a removal may
// use: the revoke is stored at once and outlasts a restart, while writes that add still fail.
class FullDiskWithReserveTest : public FullDiskTest {
protected:
    std::string mountOptions() const override { return "size=1m,mode=0700"; }
};

TEST_F(FullDiskWithReserveTest, ARevokeOnAFullDiskIsStoredAndOutlastsARestart) {
    const PairedDevice phone = makeDevice("Phone");
    const PairedDevice tablet = makeDevice("Tablet");
    FileSettingsStore settings(settingsPath());
    FileSecretStore secrets(secretsPath());
    PairedDeviceStore store(secrets, settings, std::string(service));
    store.load();
    store.add(phone);
    store.add(tablet);

    fill();
    EXPECT_THROW(store.setSettings(tablet.deviceID, {DeviceSettings::Approval::ask, std::nullopt}),
                 std::system_error)
        << "a write that adds may not use the reserve";
    EXPECT_NO_THROW(store.remove(phone.deviceID));
    EXPECT_TRUE(store.unsavedRevokes().empty());
    const auto devices = devicesAfterRestart();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceID, tablet.deviceID);
    EXPECT_FALSE(secrets.load(service, phone.deviceID.uuidString())) << "its key is gone";

    // With room again, each store's next write sets a new reserve aside for the next full disk.
    makeRoom();
    store.add(makeDevice("Laptop"));
    fill();
    EXPECT_NO_THROW(store.remove(tablet.deviceID));
    EXPECT_EQ(devicesAfterRestart().size(), 1u);
}

TEST_F(FullDiskTest, ADeviceSettingThatCannotBeWrittenChangesNothing) {
    const PairedDevice phone = makeDevice("Phone");
    FileSettingsStore settings(settingsPath());
    FileSecretStore secrets(secretsPath());
    PairedDeviceStore store(secrets, settings, std::string(service));
    store.load();
    store.add(phone);

    fill();
    EXPECT_THROW(store.setSettings(phone.deviceID, {DeviceSettings::Approval::ask, std::nullopt}),
                 std::system_error);
    EXPECT_EQ(store.settings(phone.deviceID), DeviceSettings{});
    makeRoom();
    FileSettingsStore reopenedSettings(settingsPath());
    PairedDeviceStore reopened(secrets, reopenedSettings, std::string(service));
    reopened.load();
    EXPECT_EQ(reopened.settings(phone.deviceID), DeviceSettings{});
}

// Over real TCP: a pairing on a full disk ends before the device is sent its key, so that no
// device believes itself paired with a key the relay could not keep; with room, pairing works
// and lasts across a restart.
TEST_F(FullDiskTest, APairingOnAFullDiskEndsBeforeTheKeyIsSent) {
    testing::RelayHarness relay;
    useFiles(relay);
    relay.startRelay();
    relay.controller->setHideDockIcon(false);  // the settings file exists before the disk fills

    fill();
    relay.controller->startPairing();
    EXPECT_THROW(relay.run(relay.pair(*relay.controller->pairingCode(), "Phone")),
                 std::system_error);
    relay.runUntil([&] { return !relay.controller->pairingCode(); });
    const auto ended = relay.lastPairingEnded();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->result, PairingResult::failed);
    EXPECT_TRUE(mentionsFullDisk(ended->message)) << ended->message;
    EXPECT_TRUE(relay.controller->store().metadata().empty());

    // Nor does any setting claim a change it could not store.
    EXPECT_THROW(relay.controller->setSocketOverride("/run/agent.sock"), std::system_error);
    EXPECT_EQ(relay.controller->socketOverride(), "");
    EXPECT_THROW(relay.controller->setHideDockIcon(true), std::system_error);
    EXPECT_FALSE(relay.controller->hideDockIcon());

    makeRoom();
    relay.stopRelay();
    relay.startRelay();
    EXPECT_TRUE(relay.controller->store().metadata().empty());
    EXPECT_EQ(relay.controller->socketOverride(), "");
    const PairingGrant grant = relay.pairNewDevice("Tablet");
    relay.stopRelay();
    relay.startRelay();
    ASSERT_EQ(relay.controller->store().devices().size(), 1u);
    EXPECT_NO_THROW(relay.run(relay.openPaired(grant.deviceID, grant.pskData)));
}

// Over real TCP: a revoke on a full disk ends the device's connections and refuses it at once;
// the next write that succeeds saves it, and a restart then keeps the device out.
TEST_F(FullDiskTest, ARevokedDeviceIsRefusedAtOnceAndForGoodOnceSaved) {
    testing::RelayHarness relay;
    useFiles(relay);
    relay.startRelay();
    const PairingGrant phone = relay.pairNewDevice("Phone");
    RelayClient open = relay.run(relay.openPaired(phone.deviceID, phone.pskData));

    fill();
    EXPECT_THROW(relay.controller->revoke(phone.deviceID), std::system_error);
    relay.runUntil([&] { return open.peerHasClosed(); });
    EXPECT_THROW(relay.run(relay.openPaired(phone.deviceID, phone.pskData)), std::system_error);
    EXPECT_TRUE(relay.controller->store().unsavedRevokes().contains(phone.deviceID));

    makeRoom();
    relay.controller->setHideDockIcon(true);  // a write that succeeds saves the revoke too
    EXPECT_TRUE(relay.controller->store().unsavedRevokes().empty());
    relay.stopRelay();
    relay.startRelay();
    EXPECT_TRUE(relay.controller->store().metadata().empty());
    EXPECT_THROW(relay.run(relay.openPaired(phone.deviceID, phone.pskData)), std::system_error);
}

}  // namespace
}  // namespace kestrel
