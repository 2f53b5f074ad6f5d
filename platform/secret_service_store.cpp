#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrel {
namespace {

// A schema of our own, so that only our items match; the attributes are those of a generic
// password item.
const SecretSchema& keySchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.kestrel-relay.Key";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return schema;
}

// Re-reading the whole keyring on every failed lookup would let a device that keeps connecting
// drive D-Bus traffic; one read per interval answers them all.
constexpr std::chrono::seconds rereadInterval{2};

struct Failure {
    SecretStoreError error;
    std::string reason;
};

// Owners of the GLib and libsecret values this file gets, each freed the way its library says.
template <auto release>
struct Freeing {
    template <typename T>
    void operator()(T* value) const {
        release(value);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, Freeing<g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, Freeing<g_error_free>>;
using GHashTablePtr = std::unique_ptr<GHashTable, Freeing<g_hash_table_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, Freeing<g_variant_unref>>;
using SecretValuePtr = std::unique_ptr<SecretValue, Freeing<secret_value_unref>>;

// A list of GObjects, the list and each object in it owned.
struct GObjectListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using GObjectListPtr = std::unique_ptr<GList, GObjectListFree>;

Failure failureOf(const GErrorPtr& error) {
    Failure failure{SecretStoreError::unavailable, error ? error->message : "unknown"};
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        failure.error = SecretStoreError::locked;
    return failure;
}

// Without an address GLib would start a bus of its own through X11 (dbus-launch --autolaunch),
// with a keyring nobody unlocks on it: a store that seems to work and then hangs on every save.
std::optional<Failure> noSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return std::nullopt;
    return Failure{SecretStoreError::unavailable,
                   "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
}

[[noreturn]] void fail(const Failure& failure) {
    throw std::system_error(make_error_code(failure.error), "Secret Service: " + failure.reason);
}

using KeyName = std::pair<std::string, std::string>;  // service, account

// What a read of the keyring found out, besides the keys.
struct Reading {
    bool done = false;      // a read has finished
    bool complete = false;  // it saw every item: nothing locked, no error
    SecretStoreError error = SecretStoreError::unavailable;
    std::string reason = "the Secret Service has not answered yet";
    DefaultCollection defaultCollection = DefaultCollection::unknown;
    std::string defaultCollectionReason;  // when unknown after an answer
};

Reading failedReading(const Failure& failure) {
    return {true, false, failure.error, failure.reason, DefaultCollection::unknown, {}};
}

// A collection's Locked property, asked afresh: libsecret's proxies keep what they were told when
// they were made, and nothing here runs the main loop that would bring them up to date. A
// collection deleted since hides nothing: not locked. None, with the reason in `failure`, when
// the keyring would not say.
std::optional<bool> lockedNow(SecretCollection* collection, std::optional<Failure>& failure) {
    GError* error = nullptr;
    const GVariantPtr reply(
        g_dbus_proxy_call_sync(G_DBUS_PROXY(collection), "org.freedesktop.DBus.Properties.Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
        const GErrorPtr owned(error);
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
            g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
            return false;
        failure = failureOf(owned);
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    const GVariantPtr value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        failure = Failure{SecretStoreError::unavailable,
                          "a collection's Locked property is not a boolean"};
        return std::nullopt;
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

// The default collection, found only through calls that cannot make the keyring ask the user
// anything: reading the "default" alias and the collection's Locked property.
struct DefaultCollectionFound {
    DefaultCollection state = DefaultCollection::unknown;
    GObjectPtr<SecretCollection> collection;  // when there is one
    std::optional<Failure> failure;           // when the keyring would not say
};

DefaultCollectionFound findDefaultCollection(SecretService* service) {
    DefaultCollectionFound found;
    GError* error = nullptr;
    found.collection.reset(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) {
        found.failure = failureOf(GErrorPtr(error));
    } else if (!found.collection) {
        found.state = DefaultCollection::missing;
    } else if (const auto locked = lockedNow(found.collection.get(), found.failure)) {
        found.state = *locked ? DefaultCollection::locked : DefaultCollection::ready;
    }
    return found;
}

// A collection that would not say whether it is locked counts as locked: its items may be hidden.
bool anyCollectionLocked(SecretService* service) {
    bool locked = false;
    const GObjectListPtr collections(secret_service_get_collections(service));
    for (GList* entry = collections.get(); entry != nullptr; entry = entry->next) {
        std::optional<Failure> failure;
        locked = locked || lockedNow(SECRET_COLLECTION(entry->data), failure).value_or(true);
    }
    return locked;
}

// Adds the item's key to `found` when it is one of ours. False when the keyring hides its
// secret.
bool readItem(SecretItem* item, std::map<KeyName, SymmetricKey>& found) {
    const SecretValuePtr value(secret_item_get_secret(item));
    if (secret_item_get_locked(item) || !value) return false;
    const GHashTablePtr attributes(secret_item_get_attributes(item));
    const auto* service =
        static_cast<const char*>(g_hash_table_lookup(attributes.get(), "service"));
    const auto* account =
        static_cast<const char*>(g_hash_table_lookup(attributes.get(), "account"));
    if (service == nullptr || account == nullptr) return true;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    try {
        found.emplace(KeyName{service, account},
                      SymmetricKey(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length)));
    } catch (const std::exception&) {
        // Not a key of ours after all (wrong length): left alone.
    }
    return true;
}

// Every item of our schema, with its secret, into `found`.
Reading searchKeys(SecretService* service, std::map<KeyName, SymmetricKey>& found) {
    bool locked = anyCollectionLocked(service);
    const GHashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    GError* error = nullptr;
    const GObjectListPtr items(secret_service_search_sync(
        service, &keySchema(), attributes.get(),
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error));
    if (error != nullptr) return failedReading(failureOf(GErrorPtr(error)));
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        if (!readItem(SECRET_ITEM(entry->data), found)) locked = true;
    }
    return {true,
            !locked,
            SecretStoreError::locked,
            locked ? "the keyring is locked" : "",
            DefaultCollection::unknown,
            {}};
}

// One read of the whole keyring, on the store's thread.
Reading readKeyring(std::map<KeyName, SymmetricKey>& found) {
    if (const std::optional<Failure> missingBus = noSessionBus()) return failedReading(*missingBus);
    GError* error = nullptr;
    const GObjectPtr<SecretService> service(secret_service_get_sync(
        SecretServiceFlags(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &error));
    if (!service) return failedReading(failureOf(GErrorPtr(error)));
    Reading reading = searchKeys(service.get(), found);
    const DefaultCollectionFound target = findDefaultCollection(service.get());
    reading.defaultCollection = target.state;
    if (target.failure) reading.defaultCollectionReason = target.failure->reason;
    return reading;
}

}  // namespace

struct SecretServiceStore::State {
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable readFinished_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    bool readQueued_ = false;
    std::chrono::steady_clock::time_point lastReadRequest_{};
    std::map<Key, SymmetricKey> keys_;
    Reading reading_;

    void run();
    void post(std::function<void()> work);
    void requestRead();  // with mutex_ held
    void readAll();      // on the store's thread
};

SecretServiceStore::SecretServiceStore() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { state->run(); }).detach();
    State& s = *state_;
    std::unique_lock lock(s.mutex_);
    s.readQueued_ = true;
    s.work_.push_back([&s] { s.readAll(); });
    s.wake_.notify_one();
    s.readFinished_.wait_for(lock, firstReadLimit, [&s] { return s.reading_.done; });
    if (!s.reading_.done) s.reading_.reason = "the Secret Service did not answer within 5 s";
}

// The thread ends when it next looks for work. A keyring call that hangs would have held the
// store's owner for as long as D-Bus waits (25 s); the thread keeps the state alive instead.
SecretServiceStore::~SecretServiceStore() {
    {
        const std::lock_guard lock(state_->mutex_);
        state_->stopping_ = true;
        state_->work_.clear();
    }
    state_->wake_.notify_one();
}

std::pair<bool, std::string> SecretServiceStore::works() const {
    const std::lock_guard lock(state_->mutex_);
    const Reading& reading = state_->reading_;
    if (!reading.done || !reading.complete) return {false, reading.reason};
    switch (reading.defaultCollection) {
        case DefaultCollection::ready: return {true, ""};
        case DefaultCollection::missing: return {false, "the keyring has no default collection"};
        case DefaultCollection::locked:
            return {false, "the keyring's default collection is locked"};
        case DefaultCollection::unknown: break;
    }
    return {false,
            "the keyring did not say where new items go: " + reading.defaultCollectionReason};
}

DefaultCollection SecretServiceStore::defaultCollection() const {
    const std::lock_guard lock(state_->mutex_);
    return state_->reading_.defaultCollection;
}

void SecretServiceStore::State::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (stopping_) return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

void SecretServiceStore::State::post(std::function<void()> work) {
    {
        const std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SecretServiceStore::State::requestRead() {
    const auto now = std::chrono::steady_clock::now();
    if (readQueued_ || now - lastReadRequest_ < rereadInterval) return;
    readQueued_ = true;
    lastReadRequest_ = now;
    work_.push_back([this] { readAll(); });
    wake_.notify_one();
}

void SecretServiceStore::State::readAll() {
    std::map<Key, SymmetricKey> found;
    Reading result = readKeyring(found);
    {
        const std::lock_guard lock(mutex_);
        // Keys read before stay known while the keyring is locked or unreachable: what was
        // readable a moment ago is still the key of that device.
        for (auto& [key, value] : found) keys_.insert_or_assign(key, std::move(value));
        if (result.complete) {
            std::erase_if(keys_, [&](const auto& entry) { return !found.contains(entry.first); });
        }
        reading_ = std::move(result);
        readQueued_ = false;
    }
    readFinished_.notify_all();
}

std::optional<SymmetricKey> SecretServiceStore::load(std::string_view service,
                                                     std::string_view account) {
    State& s = *state_;
    const std::lock_guard lock(s.mutex_);
    if (const auto found = s.keys_.find(Key{service, account}); found != s.keys_.end())
        return found->second;
    if (s.reading_.done && s.reading_.complete) return std::nullopt;
    s.requestRead();
    throw std::system_error(
        make_error_code(s.reading_.done ? s.reading_.error : SecretStoreError::unavailable),
        "Secret Service: " + s.reading_.reason);
}

void SecretServiceStore::runAndWait(std::function<void()> work, std::chrono::seconds limit,
                                    const std::string& what) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> outcome = done->get_future();
    state_->post([work = std::move(work), done] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (outcome.wait_for(limit) != std::future_status::ready) {
        throw std::system_error(make_error_code(SecretStoreError::unavailable),
                                "the Secret Service did not answer within " +
                                    std::to_string(limit.count()) + " s (" + what + ")");
    }
    outcome.get();
}

void SecretServiceStore::save(std::string_view service, std::string_view account, ByteView secret) {
    saveWithLabel(service, account, secret, "Kestrel relay key");
}

void SecretServiceStore::saveWithLabel(std::string_view service, std::string_view account,
                                       ByteView secret, std::string_view label) {
    const SymmetricKey key(secret);
    Key name{std::string(service), std::string(account)};
    runAndWait(
        [state = state_, name, key, label = std::string(label)] {
            if (const auto failure = noSessionBus()) fail(*failure);
            GError* error = nullptr;
            const GObjectPtr<SecretService> keyring(
                secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
            if (!keyring) fail(failureOf(GErrorPtr(error)));
            // Storing through the "default" alias would have libsecret ask the keyring to
            // create a collection when there is none, and to unlock a locked one, each of which
            // puts a dialog before the user: the key goes into the collection found, or nowhere.
            const DefaultCollectionFound target = findDefaultCollection(keyring.get());
            if (target.failure) fail(*target.failure);
            if (target.state == DefaultCollection::missing) {
                fail({SecretStoreError::unavailable,
                      "the keyring has no default collection to keep the key in"});
            }
            if (target.state == DefaultCollection::locked)
                fail({SecretStoreError::locked, "the keyring's default collection is locked"});
            const GHashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
            g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                                const_cast<char*>(name.first.c_str()));
            g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                                const_cast<char*>(name.second.c_str()));
            const SecretValuePtr value(secret_value_new(
                reinterpret_cast<const gchar*>(key.bytes().data()),
                static_cast<gssize>(key.bytes().size()), "application/octet-stream"));
            const GObjectPtr<SecretItem> item(secret_item_create_sync(
                target.collection.get(), &keySchema(), attributes.get(), label.c_str(), value.get(),
                SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
            if (!item) fail(failureOf(GErrorPtr(error)));
            const std::lock_guard lock(state->mutex_);
            state->keys_.insert_or_assign(name, key);
        },
        saveLimit, "saving a key");
}

void SecretServiceStore::remove(std::string_view service, std::string_view account) {
    Key name{std::string(service), std::string(account)};
    runAndWait(
        [state = state_, name] {
            if (const auto failure = noSessionBus()) fail(*failure);
            GError* error = nullptr;
            secret_password_clear_sync(&keySchema(), nullptr, &error, "service", name.first.c_str(),
                                       "account", name.second.c_str(), nullptr);
            if (error != nullptr) fail(failureOf(GErrorPtr(error)));
            const std::lock_guard lock(state->mutex_);
            state->keys_.erase(name);
        },
        saveLimit, "deleting a key");
}

}  // namespace kestrel
