// Which store holds the device keys and how they move, with in-memory stores standing in for
// the file store and the Secret Service (the real keyring's part is in
// tests/platform/secret_service_store_test.cpp).

#include "app/relay/secret_store_choice.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/paired_device_store.hpp"
#include "support/memory_secret_store.hpp"
#include "support/memory_settings_store.hpp"

namespace kestrel::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view service = "org.kestrel-relay.tidewell.relay.psk";

// A store of one kind over keys that outlive it, as a keyring's keys outlive the object that
// opened it.
class StoreOfKind final : public SecretStore {
public:
    StoreOfKind(MemorySecretStore& keys, std::string kind) : keys_(keys), kind_(std::move(kind)) {}

    void save(std::string_view name, std::string_view account, ByteView secret) override {
        keys_.save(name, account, secret);
    }
    std::optional<SymmetricKey> load(std::string_view name, std::string_view account) override {
        return keys_.load(name, account);
    }
    void remove(std::string_view name, std::string_view account) override {
        keys_.remove(name, account);
    }
    std::string_view kind() const noexcept override { return kind_; }

private:
    MemorySecretStore& keys_;
    std::string kind_;
};

// How the Secret Service answers a start.
enum class Keyring {
    works,
    locked,               // its default collection is locked
    noDefaultCollection,  // it has none: storing would ask the user to create one
    absent,               // no Secret Service at all
};

// The settings and both stores of one computer, and the starts of its relay.
class Computer {
public:
    cli::SecretStoreChoice choose(const std::string& requested) {
        return cli::chooseSecretStore(
            requested, settings, service, [this](std::string_view kind) -> cli::OpenedSecretStore {
                auto store = std::make_unique<StoreOfKind>(
                    kind == "secret-service" ? keyring : file, std::string(kind));
                if (kind != "secret-service")
                    return {std::move(store), true, "", DefaultCollection::ready};
                switch (keyringState) {
                    case Keyring::works:
                        return {std::move(store), true, "", DefaultCollection::ready};
                    case Keyring::locked:
                        return {std::move(store), false, "the keyring is locked",
                                DefaultCollection::locked};
                    case Keyring::noDefaultCollection:
                        return {std::move(store), false, "the keyring has no default collection",
                                DefaultCollection::missing};
                    case Keyring::absent: break;
                }
                return {std::move(store), false, "no Secret Service", DefaultCollection::unknown};
            });
    }

    // A device paired while the settings named `kind`: its key there, its entry in the list.
    PairedDevice pairIn(const std::string& kind, const std::string& chosenBy) {
        settings.setValue("secretStore", kind);
        settings.setValue("secretStoreChosenBy", chosenBy);
        StoreOfKind keys(kind == "file" ? file : keyring, kind);
        PairedDeviceStore store(keys, settings, std::string(service));
        store.load();
        const PairedDevice phone(UUID::random(), "Phone", SymmetricKey(Bytes(32, 7)),
                                 std::chrono::system_clock::now());
        store.add(phone);
        return phone;
    }

    bool holds(const MemorySecretStore& keys, const PairedDevice& device) const {
        return keys.contains(service, device.deviceID.uuidString());
    }

    // Cleared or never written.
    bool noSetting(std::string_view key) const {
        const auto value = settings.value(key);
        return !value || value->is_null();
    }

    MemorySettingsStore settings;
    MemorySecretStore file;
    MemorySecretStore keyring;
    Keyring keyringState = Keyring::works;
};

constexpr std::string_view noDefaultCollectionWarning =
    "the keyring has no default collection, so device keys are kept in the file store; a start "
    "that finds one (a keyring manager such as Seahorse makes one) moves them there";
constexpr std::string_view lockedWarning =
    "the keyring's default collection is locked, so device keys are kept in the file store; a "
    "start that finds it unlocked moves them there";

// Where the keys end up for each start, by what the settings say and how the Secret Service
// answers; a key is always in exactly the store the settings name. A keyring that answered but
// would ask the user before taking a key keeps `auto` on the file store, with a warning.
TEST(SecretStoreChoice, EachStartPutsTheKeysWhereTheSettingsSayAndOnlyThere) {
    struct Case {
        const char* what;
        std::string stored, chosenBy, requested;
        Keyring keyring;
        std::string kind, chosenByAfter;
        bool moved;
        std::string_view warning;  // none when empty
    };
    const Case cases[] = {
        {"auto moves its file store once a keyring works", "file", "auto", "auto", Keyring::works,
         "secret-service", "auto", true, ""},
        {"auto keeps its file store while the keyring is locked", "file", "auto", "auto",
         Keyring::locked, "file", "auto", false, lockedWarning},
        {"auto keeps its file store while the keyring has no default collection", "file", "auto",
         "auto", Keyring::noDefaultCollection, "file", "auto", false, noDefaultCollectionWarning},
        {"auto keeps its file store, and quiet, on a desktop without a keyring", "file", "auto",
         "auto", Keyring::absent, "file", "auto", false, ""},
        {"auto keeps the user's file store", "file", "user", "auto", Keyring::works, "file", "user",
         false, ""},
        {"the user's file store is no news however the keyring answers", "file", "user", "auto",
         Keyring::noDefaultCollection, "file", "user", false, ""},
        {"auto keeps the Secret Service while it is locked", "secret-service", "auto", "auto",
         Keyring::locked, "secret-service", "auto", false, ""},
        {"the user's choice moves the keys", "secret-service", "auto", "file", Keyring::works,
         "file", "user", true, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Computer computer;
        computer.keyringState = test.keyring;
        const PairedDevice phone = computer.pairIn(test.stored, test.chosenBy);

        const cli::SecretStoreChoice choice = computer.choose(test.requested);
        EXPECT_EQ(choice.store->kind(), test.kind);
        EXPECT_EQ(computer.settings.value("secretStore"), test.kind);
        EXPECT_EQ(computer.settings.value("secretStoreChosenBy"), test.chosenByAfter);
        EXPECT_EQ(choice.notes.size(), test.moved ? 1u : 0u);
        if (test.warning.empty()) {
            EXPECT_TRUE(choice.warnings.empty()) << ::testing::PrintToString(choice.warnings);
        } else {
            EXPECT_EQ(choice.warnings, std::vector<std::string>{std::string(test.warning)});
        }
        EXPECT_EQ(choice.store->load(service, phone.deviceID.uuidString()), phone.pskData);
        EXPECT_EQ(computer.holds(computer.file, phone), test.kind == "file");
        EXPECT_EQ(computer.holds(computer.keyring, phone), test.kind == "secret-service");
        EXPECT_TRUE(computer.noSetting("secretStoreMove"));
        EXPECT_TRUE(computer.noSetting("secretStoreToEmpty"));
    }
}

// The user chose the Secret Service and its keyring has no default collection: the start stops
// with one line naming where the choice came from, and no key moves.
TEST(SecretStoreChoice, TheUsersSecretServiceWithoutDefaultCollectionStopsTheStart) {
    struct Case {
        const char* what;
        std::string stored, chosenBy, requested;
        std::optional<std::string> wanted;
        std::string errorStart;
    };
    const Case cases[] = {
        {"--secret-store secret-service", "file", "auto", "secret-service", std::nullopt,
         "--secret-store secret-service: the keyring has no default collection"},
        {"config set secret-store secret-service", "file", "auto", "auto", "secret-service",
         "the Secret Service is the key store you chose, but the keyring has no default "
         "collection"},
        {"chosen at an earlier start", "secret-service", "user", "auto", std::nullopt,
         "the Secret Service is the key store you chose, but the keyring has no default "
         "collection"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Computer computer;
        computer.keyringState = Keyring::noDefaultCollection;
        const PairedDevice phone = computer.pairIn(test.stored, test.chosenBy);
        if (test.wanted) computer.settings.setValue("secretStoreWanted", *test.wanted);
        try {
            computer.choose(test.requested);
            ADD_FAILURE() << "the start went on";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(test.errorStart, 0), 0u) << error.what();
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
        }
        EXPECT_EQ(computer.settings.value("secretStore"), test.stored);
        EXPECT_EQ(computer.holds(computer.file, phone), test.stored == "file");
        EXPECT_EQ(computer.holds(computer.keyring, phone), test.stored == "secret-service");
    }
}

// A move whose copy fails leaves every key where it was, says why, and clears its marker.
TEST(SecretStoreChoice, AMoveThatCannotCopyLeavesTheKeysWhereTheyWere) {
    Computer computer;
    const PairedDevice phone = computer.pairIn("file", "auto");
    computer.keyring.setLastingFailure(SecretStoreError::ioFailed);
    const cli::SecretStoreChoice choice = computer.choose("auto");
    EXPECT_EQ(choice.store->kind(), "file");
    ASSERT_EQ(choice.warnings.size(), 1u);
    EXPECT_EQ(choice.warnings[0].rfind("the device keys stay in the file store: moving them to "
                                       "the Secret Service failed: ",
                                       0),
              0u)
        << choice.warnings[0];
    EXPECT_TRUE(computer.holds(computer.file, phone));
    EXPECT_EQ(computer.settings.value("secretStore"), "file");
    EXPECT_TRUE(computer.noSetting("secretStoreMove"));
}

// The Secret Service that `auto` asked is also the store whose old copies an earlier start left
// to delete: emptying it must not use up the store the keys then move into.
TEST(SecretStoreChoice, TheKeyringAutoAskedCanBeEmptiedAndThenFilled) {
    Computer computer;
    const PairedDevice phone = computer.pairIn("file", "user");
    computer.keyring.save(service, phone.deviceID.uuidString(), Bytes(32, 1));  // old copy
    computer.settings.setValue("secretStoreToEmpty", "secret-service");
    computer.settings.setValue("secretStoreWanted", "auto");  // config set secret-store auto
    const cli::SecretStoreChoice choice = computer.choose("auto");
    ASSERT_NE(choice.store, nullptr);
    EXPECT_EQ(choice.store->kind(), "secret-service");
    EXPECT_EQ(choice.store->load(service, phone.deviceID.uuidString()), phone.pskData);
    EXPECT_FALSE(computer.holds(computer.file, phone));
    EXPECT_TRUE(computer.noSetting("secretStoreToEmpty"));
    EXPECT_TRUE(computer.noSetting("secretStoreWanted"));
}

}  // namespace
}  // namespace kestrel::testing
