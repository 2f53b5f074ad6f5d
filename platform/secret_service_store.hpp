#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace kestrel {

// Where the Secret Service puts a new item: the collection its "default" alias names. Storing
// where there is none makes the keyring ask the user to create a keyring ("Choose password for
// new keyring"), and storing into a locked one makes it ask for the password; this store does
// neither, and says which stands in the way.
enum class DefaultCollection {
    unknown,  // no answer yet, or the keyring would not say
    ready,    // there and unlocked: a key can be stored without asking anyone
    missing,
    locked,
};

// Keys in the desktop's keyring through the Secret Service (libsecret): one item per key, found
// by the attributes service and account, labelled for the user's keyring manager.
//
// No D-Bus call runs on the caller's thread (the relay thread): they all run in order on the
// store's own thread. Lookups answer from what that thread last read of the keyring, so a
// keyring that hangs never stalls a connection; a lookup the last read cannot answer starts a
// new read. Saving and removing wait for the keyring, at most saveLimit.
//
// A locked keyring hides its secrets but not that it is locked: a key is reported absent only
// when the last read found every collection unlocked and no such item, never because the keyring
// was locked or did not answer.
//
// Nothing here makes the keyring ask the user anything: no unlocking, no creating a collection.
// A key is saved only into the default collection while it exists and is unlocked; otherwise the
// save fails and says why.
class SecretServiceStore final : public SecretStore {
public:
    static constexpr std::chrono::seconds firstReadLimit{5};
    static constexpr std::chrono::seconds saveLimit{3};

    // Starts the store's thread and reads the keyring once, waiting at most firstReadLimit.
    SecretServiceStore();
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    // Whether a Secret Service answered the first read with every collection unlocked and a
    // default collection to save keys into: what `auto` asks before choosing this store. With
    // the reason when not.
    std::pair<bool, std::string> works() const;
    // The default collection as the last read found it.
    DefaultCollection defaultCollection() const;

    void save(std::string_view service, std::string_view account, ByteView secret) override;
    void saveWithLabel(std::string_view service, std::string_view account, ByteView secret,
                       std::string_view label) override;
    std::optional<SymmetricKey> load(std::string_view service, std::string_view account) override;
    void remove(std::string_view service, std::string_view account) override;
    std::string_view kind() const noexcept override { return "secret-service"; }

private:
    using Key = std::pair<std::string, std::string>;  // service, account
    // Shared with the store's thread, which may outlive the store while a call hangs.
    struct State;
    void runAndWait(std::function<void()> work, std::chrono::seconds limit,
                    const std::string& what);
    std::shared_ptr<State> state_;
};

}  // namespace kestrel
