/*
 * Builds one relay and runs it. The constructor takes a per-user exclusive file lock, opens the
 * settings store, lets the secret-store choice decide where device keys live, and picks a desktop
 * or stderr notice presenter. It then wires the advertiser, controller, command layer and control
 * server together on one executor. start() chooses the listening port, keeps it in the settings
 * when it changed, and opens the control socket. The destructor tears the server, commands and
 * controller down in that order before the other members go.
 */
#include "app/relay/relay_runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <filesystem>

#include "app/relay/control_commands.hpp"
#include "app/relay/control_protocol.hpp"
#include "app/relay/control_server.hpp"
#include "app/relay/face_notices.hpp"
#include "app/relay/secret_store_choice.hpp"
#include "app/relay/serve_log.hpp"
#include "platform/avahi_service_advertiser.hpp"
#include "platform/desktop_notice_presenter.hpp"
#include "platform/file_settings_store.hpp"
#include "platform/host_name.hpp"
#include "platform/paths.hpp"
#include "platform/stderr_notice_presenter.hpp"

namespace kestrel {

// Both system calls' results are ignored: a failure leaves the process as it was, and the relay
// still runs.
void RelayRuntime::prepareProcess() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit limit{};
    // Only the soft limit is raised, up to the hard one: a soft limit of 1024 under a hard limit
    // of 524288 becomes 524288. When getrlimit fails or the two already match, nothing is set.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string RelayRuntime::ownExecutable(const std::string& fallback) {
    std::error_code error;
    // The error_code overload does not throw, so a missing /proc turns into the fallback, not an
    // exception.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? fallback : path.string();
}

RelayAlreadyRunning::RelayAlreadyRunning(const std::string& controlSocket)
    : RelayStartFailure("a relay is already running for this user (control socket " +
                        controlSocket + "); stop it first"),
      controlSocket_(controlSocket) {}

detail::UniqueFd RelayRuntime::takeInstanceLock() {
    ensurePrivateDirectory(control::socketDirectory());
    // O_CREAT with 0600 lets the first relay create the lock file, readable only by this user. The
    // directory is made private just before, so the open has somewhere to create it.
    detail::UniqueFd lock(::open(control::lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        throw RelayStartFailure("cannot open " + control::lockPath() + ": " +
                                std::generic_category().message(errno));
    }
    // Held for the life of the relay, so a stale control socket left by a relay that crashed
    // can be replaced safely.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes a second relay fail at once instead of waiting for the first to exit.
        throw RelayAlreadyRunning(control::socketPath());
    }
    // The flock lasts as long as this descriptor stays open, so whoever holds the returned
    // UniqueFd holds the lock.
    return lock;
}

// instanceLock_ is the first member declared, so the lock is taken before any store is opened;
// when it throws, nothing else is built.
RelayRuntime::RelayRuntime(asio::any_io_executor relayExecutor, const RelayRuntimeOptions& options,
                           FrontEnd frontEnd)
    : instanceLock_(takeInstanceLock()),
      settings_(std::make_unique<FileSettingsStore>()),
      loginItem_(std::move(frontEnd.loginItem)),
      port_(options.port) {
    if (auto warning = settings_->warning()) startWarnings_.push_back(*warning);
    // This may move keys between stores. Its notes feed notes() and its warnings join
    // startWarnings_, which warnings() and the commands report.
    cli::SecretStoreChoice choice =
        cli::chooseSecretStore(options.secretStore, *settings_, RelayController::keyService);
    secrets_ = std::move(choice.store);
    notes_ = std::move(choice.notes);
    for (std::string& warning : choice.warnings) startWarnings_.push_back(std::move(warning));

    // usesOnePassword reads controller_, which is only built further down, so this callback must
    // not run before construction finishes.
    desktopNotices_ = DesktopNoticePresenter::connect([this] { return usesOnePassword(); });
    NoticePresenter* notices = desktopNotices_.get();
    // A null presenter means the session had no notification server; notices then become prefixed
    // lines on standard error.
    if (notices == nullptr) {
        noticeLines_ = std::make_unique<StderrNoticePresenter>(stderr, &cli::ServeLog::linePrefix);
        notices = noticeLines_.get();
    }
    // faces_ is declared after both presenters, so it is destroyed before whichever one it refers
    // to.
    faces_ = std::make_unique<control::FaceNotices>(*notices, [this] { return usesOnePassword(); });

    advertiser_ = std::make_unique<AvahiServiceAdvertiser>(relayExecutor);
    // The Services bundle refers to the stores, faces, advertiser and login item owned here.
    // Without --name, the host's localized name is used.
    controller_ = std::make_unique<RelayController>(
        relayExecutor,
        RelayController::Services{*secrets_, *settings_, *faces_, *advertiser_, *loginItem_},
        options.name.value_or(localizedHostName()));
    controller_->addObserver([this](const RelayEvent& event) { announceHeld(event); });
    commands_ = std::make_unique<control::ControlCommands>(*controller_, startWarnings_);
    controlServer_ =
        std::make_unique<control::ControlServer>(relayExecutor, *controller_, *commands_, *faces_);
}

// The controller goes first: its sessions use the stores and the presenters.
RelayRuntime::~RelayRuntime() {
    // The control server and commands refer to the controller, so they are reset before it; the
    // members not reset here then go in reverse declaration order.
    controlServer_.reset();
    commands_.reset();
    controller_.reset();
}

namespace {

// The port the relay had last time: paired computers know it by this address, so every start
// asks for it again.
constexpr std::string_view portKey = "relayPort";

// Missing, non-integer or out-of-range values give none: a stored 0 or 70000 makes start() ask for
// any free port.
std::optional<std::uint16_t> keptPort(const SettingsStore& settings) {
    const auto value = settings.value(portKey);
    if (!value || !value->is_number_integer()) return std::nullopt;
    const auto port = value->get<std::int64_t>();
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The body of the notification that a held device waits for approval.
std::string heldDeviceAnnouncement(const DeviceMetadata& device) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a chain of operator+.
    std::string text = "\u201C";
    text.append(device.displayName)
        .append("\u201D paired, but cannot use the agent until you allow it.");
    // Each piece of evidence gets a line of its own under the first sentence.
    for (const PairingEvidence& evidence : device.evidence)
        text.append("\n").append(evidence.description(device.displayName));
    return text;
}

// Wraps the socket error so runServe prints it as one line naming the port.
RelayStartFailure cannotListen(std::uint16_t port, const std::system_error& error) {
    return RelayStartFailure("cannot listen on port " + std::to_string(port) + ": " +
                             error.code().message());
}

}  // namespace

void RelayRuntime::start() {
    // A second call while running returns without touching the port or the control socket.
    if (controller_->isRunning()) return;
    // How the port was chosen, for status.
    std::string portNote;
    const std::optional<std::uint16_t> kept = keptPort(*settings_);
    // Used where no fallback remains: a failure here aborts start() as a RelayStartFailure.
    const auto listen = [this](std::uint16_t port) {
        try {
            controller_->start(port);
        } catch (const std::system_error& error) {
            throw cannotListen(port, error);
        }
    };
    if (port_) {
        listen(*port_);
        // An explicit --port 0 is reported as chosen by the system, the same as having no kept
        // port.
        portNote = *port_ != 0 ? "set with --port" : "chosen by the system";
    } else if (!kept) {
        listen(0);
        portNote = "chosen by the system";
    } else {
        try {
            // Called directly rather than through listen, so its system_error can be caught and
            // the fallback to any free port taken.
            controller_->start(*kept);
            portNote = "the port it had last time";
        } catch (const std::system_error& error) {
            // Taken by another program: any free port, and devices find the relay again by name.
            listen(0);
            portNote = "port " + std::to_string(*kept) + ", which it had last time, " +
                       "could not be used (" + error.code().message() + ")";
        }
    }
    // Read back because a request for 0 leaves the system to pick the number.
    const std::uint16_t port = *controller_->port();
    // Comparing the optional to a value also writes when nothing was kept. For example, kept 40000
    // but taken, system picks 41234: 41234 is stored. When the kept port worked, nothing is
    // written.
    if (kept != port) {
        try {
            settings_->setValue(portKey, port);
            portNote += "; asked for again at the next start";
        } catch (const std::system_error& error) {
            // A failed write only changes the note; the relay keeps running on its port.
            portNote += "; not kept for the next start (" + std::string(error.what()) + ")";
        }
    }
    commands_->setPortNote(portNote);
    portNote_ = portNote;
    try {
        controlServer_->start(control::socketPath());
    } catch (const std::system_error& error) {
        // Stopping the controller again leaves the runtime not running, so start() may be called
        // again.
        controller_->stop();
        throw RelayStartFailure("cannot open the control socket " + control::socketPath() + ": " +
                                error.code().message());
    }
}

void RelayRuntime::stop() {
    // Same order as the destructor: the control socket closes before the controller stops.
    controlServer_->stop();
    controller_->stop();
}

std::optional<std::string> RelayRuntime::agentSocket() const {
    return controller_->agentSockets().resolveSocketPath(controller_->customSocketPath());
}

// 1Password's agent socket is ~/.1password/agent.sock, also when ssh_config or SSH_AUTH_SOCK
// names it.
bool RelayRuntime::usesOnePassword() const {
    const auto path = agentSocket();
    // A plain substring test, so any path with a /.1password/ directory counts.
    return path && path->find("/.1password/") != std::string::npos;
}

std::vector<std::string> RelayRuntime::warnings() const {
    // Rebuilt on every call: the start-time lines first, then what the device store reports at
    // this moment.
    std::vector<std::string> lines = startWarnings_;
    if (const auto& warning = controller_->store().warning()) lines.push_back(*warning);
    for (std::string& line : control::keysLeftWarnings(controller_->store()))
        lines.push_back(std::move(line));
    for (const auto& device : controller_->store().unavailableDevices()) {
        lines.push_back("device \u201C" + device.metadata.displayName +
                        "\u201D cannot connect until its key can be read: " + device.reason);
    }
    return lines;
}

// A held device waits for the user, who may not be looking at the relay: the desktop says so.
// Each device is held once (evidence against a device already held holds nothing new), so each
// is announced once.
void RelayRuntime::announceHeld(const RelayEvent& event) {
    // With the stderr fallback, held devices are not announced here.
    if (!desktopNotices_) return;
    const DeviceMetadata* device = nullptr;
    if (const auto* ended = std::get_if<PairingEnded>(&event)) {
        // A PairingEnded without a device, or one not held, announces nothing.
        if (ended->device && ended->device->held) device = &*ended->device;
    } else if (const auto* suspicion = std::get_if<PairingSuspicion>(&event)) {
        if (suspicion->held) device = &suspicion->device;
    }
    if (device == nullptr) return;
    desktopNotices_->announce("A paired device waits for approval",
                              heldDeviceAnnouncement(*device));
}

}  // namespace kestrel
