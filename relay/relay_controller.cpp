/*
 * Implements the relay's controller, which keeps at most one pairing window open at a time and
 * answers the listener's pairing calls against it. A window is numbered by a generation, and its
 * handshake claims it with that number: activePairingCode, then claimPairingCode, then
 * storeBeforeGrant, and then pairingCompleted, pairingAbandoned or pairingAttemptFailed. Each of
 * these checks the claim, so a late report from a replaced window changes nothing. endPairing
 * drops the window and publishes how it ended. Three timers run on the relay executor: the pairing
 * deadline, the summed suspect report, and the retry of store writes that failed. Every state
 * change reaches observers through publish.
 */
#include "relay/relay_controller.hpp"

#include <algorithm>

#include "protocol/cpace_pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/service_type.hpp"

namespace kestrel {
namespace {

// Keys in the settings store: read once in the constructor and written by the setters.
constexpr std::string_view socketOverrideKey = "socketOverride";
constexpr std::string_view hideDockIconKey = "hideDockIcon";

// Falls back both when the key is missing and when the stored JSON has another type. For example,
// hideDockIcon stored as "yes" reads as false. Any T other than bool is read as a string.
template <typename T>
T settingOr(const SettingsStore& settings, std::string_view key, T fallback) {
    const std::optional<nlohmann::json> value = settings.value(key);
    if (!value) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return value->is_boolean() ? value->get<bool>() : fallback;
    } else {
        return value->is_string() ? value->get<std::string>() : fallback;
    }
}

}  // namespace

std::string_view pairingResultName(PairingResult result) noexcept {
    switch (result) {
        case PairingResult::paired: return "paired";
        case PairingResult::expired: return "expired";
        case PairingResult::cancelled: return "cancelled";
        case PairingResult::failed: return "failed";
    }
    // Reached only for a value outside the enum's named members.
    return "failed";
}

std::string_view pairingCodeKindName(PairingCodeKind kind) noexcept {
    // Every kind but computer is written as "any", which pairingCodeKindNamed reads back as
    // anyDevice.
    return kind == PairingCodeKind::computer ? "computer" : "any";
}

std::optional<PairingCodeKind> pairingCodeKindNamed(std::string_view name) noexcept {
    if (name == "any") return PairingCodeKind::anyDevice;
    if (name == "computer") return PairingCodeKind::computer;
    return std::nullopt;
}

// Members are built in declaration order, so store_ exists before requests_ is given it. The
// socket-path lambda reads socketOverride_ at each call, so a later setSocketOverride applies to
// later requests. relayName_ holds the name as CPacePairing sends it, and that is the name
// reserved for devices.
RelayController::RelayController(asio::any_io_executor relayExecutor, Services services,
                                 std::string relayName)
    : relayExecutor_(relayExecutor),
      services_(services),
      store_(services.secrets, services.settings, std::string(keyService)),
      relayName_(CPacePairing::sentRelayName(relayName)),
      socketOverride_(settingOr<std::string>(services.settings, socketOverrideKey, "")),
      hideDockIcon_(settingOr<bool>(services.settings, hideDockIconKey, false)),
      requests_(relayExecutor, store_, [this] { return customSocketPath(); }, services.notices,
                {agentSockets_, socketListeners_}),
      pairingTimer_(relayExecutor),
      suspectReportTimer_(relayExecutor),
      unsavedRetryTimer_(relayExecutor) {
    // A device named as this relay would read, in a list or a notice, as the relay itself.
    store_.setReservedNames({relayName_});
    store_.load();
    // Every change the store reports becomes a DevicesChanged event.
    store_.setChangeHandler([this] { publish(DevicesChanged{}); });
    requests_.setObserver(this);
}

// stop cancels the timers, whose handlers capture this, before the members go.
RelayController::~RelayController() { stop(); }

void RelayController::start(std::uint16_t port) {
    // Calling start again while a listener exists does nothing. listener_ is set only after
    // listener->start returns, so a throwing start leaves isRunning false. The advertised port is
    // the one the listener bound, which is its chosen port when port is 0.
    if (listener_) return;
    auto listener = std::make_unique<RelayListener>(relayExecutor_, store_, relayName_, requests_);
    listener->setDelegate(this);
    listener->start(port);
    listener_ = std::move(listener);
    services_.advertiser.advertise(relayName_, std::string(relayBonjourServiceType),
                                   *listener_->port());
}

void RelayController::stop() {
    // Each cancelled wait sees an error and returns. The armed flags are cleared here so that a
    // later schedule can wait again.
    pairingTimer_.cancel();
    suspectReportTimer_.cancel();
    suspectReportArmed_ = false;
    unsavedRetryTimer_.cancel();
    unsavedRetryArmed_ = false;
    if (listener_) {
        services_.advertiser.stop();
        listener_->stop();
    }
    requests_.stop();
}

std::optional<std::uint16_t> RelayController::port() const {
    return listener_ ? listener_->port() : std::nullopt;
}

std::optional<std::string> RelayController::pairingCode() const {
    if (!pairing_) return std::nullopt;
    return pairing_->window.code();
}

std::optional<Date> RelayController::pairingExpiresAt() const {
    if (!pairing_) return std::nullopt;
    return pairing_->expiresAt;
}

std::optional<PairingCodeKind> RelayController::pairingCodeKind() const {
    if (!pairing_) return std::nullopt;
    return pairing_->kind;
}

std::optional<PairingWindow> RelayController::pairingWindow() const {
    if (!pairing_) return std::nullopt;
    return pairing_->window;
}

void RelayController::startPairing(double seconds, PairingCodeKind kind) {
    // The code is made before the old window ends, and the old window is reported as cancelled by
    // replacedMessage.
    const std::string code = kind == PairingCodeKind::computer
                                 ? Pairing::generateComputerCode()
                                 : Pairing::generateCode(Pairing::secureCodeSource);
    if (pairing_) {
        endPairing({PairingResult::cancelled, std::nullopt, std::string(replacedMessage),
                    pairing_->window.code()});
    }
    // For seconds = 120, both expiresAt (wall clock) and deadline (continuous clock) fall 120 s
    // from now. The cast from double truncates toward zero.
    const auto length = std::chrono::duration_cast<ContinuousClock::duration>(
        std::chrono::duration<double>(seconds));
    // A fresh generation makes the timer waits and claims of any earlier window fail their checks.
    const std::uint64_t generation = ++pairingGeneration_;
    pairing_.emplace(
        OpenPairing{PairingWindow(code, maxPairingAttempts), kind,
                    std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(length),
                    ContinuousClock::now() + length, generation, std::nullopt, false});
    // The new code ends the watch over the last device paired: what it held back is told now.
    const Date now = std::chrono::system_clock::now();
    // The pending report is taken and sent before windowOpened starts a new watch.
    if (const auto suspect = watch_.takePendingReport(now, true)) reportSuspect(*suspect);
    watch_.windowOpened(now);

    pairingTimer_.expires_at(pairing_->deadline);
    pairingTimer_.async_wait([this, generation](std::error_code error) {
        // A wait that was cancelled, or that belongs to a window since replaced, ends nothing.
        if (error || !pairing_ || pairing_->generation != generation) return;
        pairingTimeUp();
    });
    publish(PairingOpened{code, pairing_->expiresAt, kind});
}

// Precondition: pairing_ is open. Both callers check that first.
void RelayController::pairingTimeUp() {
    // A handshake that began in time may still finish: the window ends with it.
    if (pairing_->claim) {
        pairing_->timeUp = true;
        return;
    }
    endPairing({PairingResult::expired, std::nullopt, {}, pairing_->window.code()});
}

void RelayController::cancelPairing() {
    if (pairing_) endPairing({PairingResult::cancelled, std::nullopt, {}, pairing_->window.code()});
}

// lastPairing_ is set before publish, so observers reading lastPairing() see this outcome. After
// this call pairing_ is gone. That is why callers build the outcome, code included, from pairing_
// before they call.
void RelayController::endPairing(PairingEnded outcome) {
    lastPairing_ = outcome;
    pairing_.reset();
    pairingTimer_.cancel();
    watch_.windowClosed();
    publish(outcome);
}

namespace {

std::optional<DeviceMetadata> metadataOf(const PairedDeviceStore& store, const UUID& deviceID) {
    for (const DeviceMetadata& device : store.metadata())
        if (device.deviceID == deviceID) return device;
    return std::nullopt;
}

}  // namespace

void RelayController::revoke(const UUID& deviceID) {
    // The metadata is looked up before the removal. It is taken from unsavedRevokes when an
    // earlier revoke of this device was not saved, so a repeated revoke still names the device in
    // its event.
    std::optional<DeviceMetadata> device = metadataOf(store_, deviceID);
    if (const auto unsaved = store_.unsavedRevokes().find(deviceID);
        !device && unsaved != store_.unsavedRevokes().end())
        device = unsaved->second.metadata;
    std::optional<std::system_error> storageError;
    try {
        store_.remove(deviceID);
    } catch (const std::system_error& error) {
        storageError = error;
    }
    // Sessions and requests end even when the write failed, so the device is out of service either
    // way. The error is rethrown only after that, and the event is published only on success.
    if (listener_) listener_->closeSessions(deviceID);
    requests_.endRequests(deviceID);
    if (storageError) {
        scheduleUnsavedRetry();
        throw *storageError;
    }
    if (device) publish(DeviceRevoked{*device});
}

void RelayController::retryUnsavedWrites() {
    // After a retry, a write still unsaved arms the timer again. If nothing is left unsaved, no
    // timer is armed.
    if (!store_.hasUnsavedWrites()) return;
    store_.retryUnsavedWrites();
    scheduleUnsavedRetry();
}

void RelayController::scheduleUnsavedRetry() {
    // The armed flag keeps a single wait pending. The handler clears the flag before it retries,
    // so that the retry can arm the next wait.
    if (!store_.hasUnsavedWrites() || unsavedRetryArmed_) return;
    unsavedRetryArmed_ = true;
    unsavedRetryTimer_.expires_after(unsavedRetryInterval);
    unsavedRetryTimer_.async_wait([this](std::error_code error) {
        if (error) return;
        unsavedRetryArmed_ = false;
        retryUnsavedWrites();
    });
}

bool RelayController::approve(const UUID& deviceID) {
    // The metadata is read before approve, so the event shows the device as it was while still
    // held.
    const std::optional<DeviceMetadata> device = metadataOf(store_, deviceID);
    const bool approved = store_.approve(deviceID);
    if (approved && device) publish(DeviceApproved{*device});
    return approved;
}

void RelayController::connectionRefused(const std::string& address, const std::string& reason) {
    publish(ConnectionRefused{address, reason});
}

void RelayController::requestRefused(const std::string& deviceName, const std::string& reason) {
    publish(RequestRefused{deviceName, reason});
}

void RelayController::approvalRequested(const SignApprovals::Request& request) {
    publish(ApprovalRequested{request});
}

void RelayController::requestHandled(const ActivityEntry& activity) {
    activity_.add(activity);
    publish(RequestHandled{activity});
}

void RelayController::agentFailed(const AgentFailure& failure) {
    lastAgentFailure_ = failure;
    publish(failure);
}

bool RelayController::setDeviceSettings(const UUID& deviceID, DeviceSettings settings) {
    return store_.setSettings(deviceID, std::move(settings));
}

bool RelayController::decide(std::uint64_t requestID, ApprovalDecision decision) {
    return requests_.decide(requestID, decision);
}

std::vector<SignApprovals::Request> RelayController::waitingApprovals() const {
    return requests_.waitingApprovals();
}

void RelayController::setSocketOverride(std::string path) {
    // The setting is written first. retryUnsavedWrites then gives the store's failed writes
    // another try.
    services_.settings.setValue(socketOverrideKey, path);
    socketOverride_ = std::move(path);
    retryUnsavedWrites();
    publish(SettingsChanged{});
}

void RelayController::setHideDockIcon(bool hide) {
    services_.settings.setValue(hideDockIconKey, hide);
    hideDockIcon_ = hide;
    retryUnsavedWrites();
    publish(SettingsChanged{});
}

bool RelayController::launchAtLogin() const { return services_.loginItem.isEnabled(); }

// Told whether or not the change could be made: the status is what the login item says.
void RelayController::setLaunchAtLogin(bool enabled) {
    // SettingsChanged is published whether or not the change took, so front ends reread
    // launchAtLogin(), which is what the login item says.
    try {
        services_.loginItem.setEnabled(enabled);
    } catch (const std::system_error&) {
        publish(SettingsChanged{});
        throw;
    }
    publish(SettingsChanged{});
}

int RelayController::addObserver(std::function<void(const RelayEvent&)> observer) {
    // IDs rise from 0 by one per observer and are not reused, so removing an observer never
    // removes a later one.
    observers_.emplace(nextObserverID_, std::move(observer));
    return nextObserverID_++;
}

void RelayController::removeObserver(int id) { observers_.erase(id); }

void RelayController::publish(const RelayEvent& event) {
    // An observer may remove itself (or another) while being told.
    const auto snapshot = observers_;
    for (const auto& [id, observer] : snapshot) {
        if (observers_.contains(id)) observer(event);
    }
}

void RelayController::pairingConnection(const std::string& address) {
    // A suspect returned here is reported at once. Otherwise the watch may be holding tries for a
    // later summary, which the timer delivers.
    if (const auto suspect = watch_.connection(address, std::chrono::system_clock::now())) {
        reportSuspect(*suspect);
    } else {
        scheduleSuspectReport();
    }
}

// Tries after use are told at once, then summed up at most once a reportInterval, so that a
// flood from many addresses neither fills the log and the device list nor hides the first try.
void RelayController::scheduleSuspectReport() {
    const std::optional<Date> due = watch_.pendingReportAt();
    if (!due || suspectReportArmed_) return;
    suspectReportArmed_ = true;
    // A due time already past waits zero. For example, due 3 s ago gives a wait of 0, and the
    // report is sent at once.
    const auto wait = std::max(std::chrono::system_clock::duration::zero(),
                               *due - std::chrono::system_clock::now());
    suspectReportTimer_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    suspectReportTimer_.async_wait([this](std::error_code error) {
        if (error) return;
        suspectReportArmed_ = false;
        // The timer kept the interval; the wall clock may have been set since.
        const auto suspect = watch_.takePendingReport(std::chrono::system_clock::now(), true);
        if (suspect) reportSuspect(*suspect);
    });
}

void RelayController::reportSuspect(const PairingWatch::Suspect& suspect) {
    const auto isSuspect = [&](const DeviceMetadata& entry) {
        return entry.deviceID == suspect.deviceID;
    };
    // The device list is read again after addEvidence, so the event carries the stored state (held
    // and evidence) rather than the state before.
    const auto before = store_.metadata();
    const auto device = std::find_if(before.begin(), before.end(), isSuspect);
    if (device == before.end()) return;  // revoked already
    // A device that has connected may be serving the user right now: it is reported, not
    // cut off. One that has not is held until the user says it is theirs.
    const bool hold = !device->lastUsedAt && !device->held;
    try {
        store_.addEvidence(device->deviceID, suspect.evidence, hold);
    } catch (const std::system_error&) {
        // Held in memory all the same and the write retried; status says it is not saved.
        scheduleUnsavedRetry();
    }
    const auto after = store_.metadata();
    publish(PairingSuspicion{*std::find_if(after.begin(), after.end(), isSuspect), suspect.evidence,
                             hold});
}

std::optional<RelayListenerDelegate::OpenCode> RelayController::activePairingCode() {
    // pairingTimeUp may reset pairing_ here. That is why the test below checks pairing_ again.
    if (pairing_ && !pairing_->claim && !pairing_->timeUp &&
        ContinuousClock::now() >= pairing_->deadline) {
        // The machine slept past the deadline and the timer has not caught up yet.
        pairingTimeUp();
    }
    if (pairing_ && pairing_->window.isOpen() && !pairing_->claim && !pairing_->timeUp)
        return OpenCode{pairing_->window.code(), pairing_->kind, pairing_->generation};
    return std::nullopt;
}

void RelayController::plainPairingRefused(const std::string& address) {
    watch_.plainExchangeRefused(address, std::chrono::system_clock::now());
}

std::optional<RelayListenerDelegate::PairingClaim> RelayController::claimPairingCode(
    const std::string& address, PairingClaim window) {
    // A handshake keyed by a code since replaced must not use up, or pair under, the new one.
    const std::optional<OpenCode> open = activePairingCode();
    // window is the generation handed out with OpenCode. Once a claim is set, activePairingCode
    // returns nothing, so a second handshake cannot claim the same window.
    if (!open || open->window != window) return std::nullopt;
    pairing_->claim = Claim{pairing_->generation, address};
    watch_.windowClaimed(address);
    return pairing_->generation;
}

bool RelayController::pairingClaimValid(PairingClaim claim) {
    // A claim's id is its window's generation, so a claim from an older or cancelled window never
    // matches.
    return pairing_ && pairing_->claim && pairing_->claim->id == claim;
}

void RelayController::pairingAttemptFailed(PairingClaim claim) {
    if (!pairingClaimValid(claim)) return;
    // One failed handshake ends the window: a code allows a single attempt.
    pairing_->window.recordFailure();
    endPairing({PairingResult::failed, std::nullopt, std::string(codeUsedUpMessage),
                pairing_->window.code()});
}

void RelayController::pairingAbandoned(PairingClaim claim) {
    // Given its key but never acknowledged it: the device does not count itself paired.
    if (const auto granted = granted_.extract(claim)) store_.discardUnconfirmed(granted.mapped());
    if (!pairingClaimValid(claim)) return;
    endPairing({PairingResult::failed, std::nullopt, std::string(codeUsedUpMessage),
                pairing_->window.code()});
}

bool RelayController::storeBeforeGrant(PairingClaim claim, const PairedDevice& device) {
    // A false return means the device was not stored. The failure message tells the user it was
    // not given its key. A storage failure also ends the window.
    if (!pairingClaimValid(claim)) return false;
    try {
        store_.addUnconfirmed(device);
    } catch (const std::system_error& error) {
        endPairing({PairingResult::failed, std::nullopt,
                    std::string("the new device could not be stored, so it was not given its "
                                "key: ") +
                        error.what(),
                    pairing_->window.code()});
        return false;
    }
    granted_.insert_or_assign(claim, device.deviceID);
    return true;
}

void RelayController::pairingCompleted(PairingClaim claim, const PairedDevice& device) {
    // The entry is removed from granted_ before any branch, so it is dropped whichever way the
    // completion goes.
    const auto granted = granted_.extract(claim);
    // The user cancelled this window or opened a new code: whatever finished late is not theirs
    // to keep.
    if (!pairingClaimValid(claim)) {
        if (granted) store_.discardUnconfirmed(granted.mapped());
        return;
    }
    std::vector<PairingEvidence> evidence =
        watch_.paired(pairing_->claim->address, device.deviceID, std::chrono::system_clock::now());
    std::string message;
    try {
        // confirm returning false, or a device that was never granted, falls through to a plain
        // add with the same evidence.
        if (!granted || !store_.confirm(device.deviceID, evidence)) {
            // Not stored before its grant (no session sends one unstored): stored now.
            store_.add(device, evidence);
        }
    } catch (const std::system_error& error) {
        // A device that was never stored before its grant fails the window. One that holds its key
        // is still reported as paired, with the warning in message.
        if (!granted) {
            endPairing({PairingResult::failed, std::nullopt,
                        std::string("the new device could not be stored: ") + error.what(),
                        pairing_->window.code()});
            return;
        }
        // It has its key and counts itself paired: it is served, and the write retried.
        message = std::string("the device is paired, but saving that failed (") + error.what() +
                  "); it is retried, and a restart before it succeeds unpairs the device";
        scheduleUnsavedRetry();
    }
    pairing_->window.recordSuccess();
    // Evidence gathered by the watch means the device starts held.
    const bool held = !evidence.empty();
    // The store may show the device under another name than it sent (one already in use).
    std::string shownName = device.displayName;
    for (const DeviceMetadata& stored : store_.metadata())
        if (stored.deviceID == device.deviceID) shownName = stored.displayName;
    endPairing({PairingResult::paired,
                DeviceMetadata{device.deviceID, std::move(shownName), device.pairedAt, std::nullopt,
                               held, std::move(evidence)},
                std::move(message), pairing_->window.code()});
}

void RelayController::deviceConnected(const UUID& deviceID) {
    // Passes the wall-clock time of each authenticated connection to the store.
    store_.touch(deviceID, std::chrono::system_clock::now());
}

}  // namespace kestrel
