// kestrel-tray-screenshots DIR: renders the tray's panel in each of its states, and the
// signature notice, the question of a device that asks first and the recent activity, to PNG
// files in DIR (on Qt's offscreen platform unless told otherwise).
// The states are made up here; the widgets are the app's own.
//
// kestrel-tray-screenshots --live DIR: the panel as the tray shows it for this user now, from
// a relay of its own: live-other-relay.png while another process runs the relay, then
// live-own-relay.png once this one runs its own (after the other stops), and it ends.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/tray/activity_window.hpp"
#include "app/tray/relay_panel.hpp"
#include "app/tray/signature_approval_window.hpp"
#include "app/tray/signature_notice_window.hpp"
#include "app/tray/tray_relay.hpp"

namespace {

using namespace std::chrono_literals;
using kestrel::DeviceRow;
using kestrel::RelayState;

RelayState running() {
    RelayState state;
    state.isRunning = true;
    state.relayName = "workstation";
    state.agentSocket = "/run/user/1000/ssh-agent.socket";
    return state;
}

bool save(QWidget& widget, const QDir& directory, const QString& name) {
    widget.show();
    QApplication::processEvents();
    const QString path = directory.filePath(name + ".png");
    if (!widget.grab().save(path)) {
        std::cerr << "kestrel-tray-screenshots: cannot write " << path.toStdString() << "\n";
        return false;
    }
    std::cout << path.toStdString() << "\n";
    widget.hide();
    return true;
}

// The panel of a real relay, saved as it reaches each of the two forms; ends at the second.
int live(const QDir& directory) {
    kestrel::TrayRelay relay({kestrel::RelayRuntimeOptions{}, {}});
    kestrel::RelayPanel panel;
    bool sawOther = false;
    int result = 0;
    QObject::connect(&relay, &kestrel::TrayRelay::stateChanged, &panel,
                     [&](const RelayState& state) {
                         panel.setState(state);
                         const bool other = !state.otherRelay.empty();
                         // A relay that answers, devices and all; or this one running.
                         if (other && !sawOther && state.stateKnown) {
                             sawOther = true;
                             if (!save(panel, directory, "live-other-relay")) result = 1;
                         } else if (!other && state.isRunning) {
                             if (!save(panel, directory, "live-own-relay")) result = 1;
                             QApplication::exit(result);
                         }
                     });
    relay.refresh();  // the first state may have gone out before the connection was made
    QTimer::singleShot(std::chrono::minutes(5), [] {
        std::cerr << "kestrel-tray-screenshots: no relay of its own within 5 minutes\n";
        QApplication::exit(1);
    });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    const bool liveMode = argc == 3 && std::string(argv[1]) == "--live";
    if (argc != 2 && !liveMode) {
        std::cerr << "usage: kestrel-tray-screenshots [--live] DIRECTORY\n";
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const QDir directory(QString::fromLocal8Bit(argv[liveMode ? 2 : 1]));
    if (!QDir().mkpath(directory.path())) {
        std::cerr << "kestrel-tray-screenshots: cannot create " << argv[1] << "\n";
        return 1;
    }
    if (liveMode) return live(directory);
    const kestrel::Date now = std::chrono::system_clock::now();

    RelayState stopped = running();
    stopped.isRunning = false;
    stopped.agentSocket.reset();
    RelayState pairing = running();
    pairing.pairingCode = "042917";
    RelayState devices = running();
    devices.devices = {
        {"1", "Pixel 8", now - 2h, false, {}, {}, false, std::nullopt},
        {"2", "iPad", std::nullopt, false, {}, {}, false, std::nullopt},
    };
    RelayState held = devices;
    held.devices.push_back({"3",
                            "Galaxy S24",
                            std::nullopt,
                            true,
                            {"1 pairing attempt from 192.168.1.77 while this code was open"},
                            {},
                            false,
                            std::nullopt});
    RelayState longSocket = devices;
    longSocket.agentSocket =
        "/home/user/.var/app/com.example.Vault/data/"
        "com.example.PasswordVault.ssh-agent.main-profile.workstation.sock";
    longSocket.socketOverride = *longSocket.agentSocket;

    // Run by `kestrel-relay serve`; and by a process that holds the lock without answering.
    RelayState other = held;
    other.relayName = "workstation";
    other.otherRelay = "/run/user/1000/kestrel-relay/control.sock";
    other.otherRelayProcess = "kestrel-relay serve, pid 4242";
    RelayState silent;
    silent.otherRelay = other.otherRelay;
    silent.stateKnown = false;

    const std::pair<const char*, RelayState> states[] = {
        {"panel-stopped", stopped},   {"panel-running", running()},
        {"panel-pairing", pairing},   {"panel-devices", devices},
        {"panel-held", held},         {"panel-long-socket", longSocket},
        {"panel-other-relay", other}, {"panel-other-relay-silent", silent},
    };
    bool ok = true;
    for (const auto& [name, state] : states) {
        kestrel::RelayPanel panel;
        panel.setClock([now] { return now; });
        panel.setState(state);
        ok = save(panel, directory, name) && ok;
    }
    // Without a tray host: the panel is the app's window, and says how to get back to it.
    {
        kestrel::RelayPanel panel;
        panel.setClock([now] { return now; });
        panel.setState(devices);
        panel.setWithoutTray(true);
        ok = save(panel, directory, "panel-without-tray") && ok;
    }
    // One device's settings open: it asks before signing and may use one of the agent's keys.
    {
        RelayState asking = devices;
        asking.devices[0].asksBeforeSigning = true;
        asking.devices[0].allowedKeys =
            std::vector<std::string>{"SHA256:GKJQKPlvNJ4QbHVwTPb2VLgSk8pse9vVD9PGnR0Ygoo"};
        kestrel::RelayPanel panel;
        panel.setClock([now] { return now; });
        panel.setState(asking);
        panel.setAgentKeys({{"SHA256:GKJQKPlvNJ4QbHVwTPb2VLgSk8pse9vVD9PGnR0Ygoo", "ada@laptop"},
                            {"SHA256:p1YVbG6Jm7qXh0cR2Vq3zN8uWkT5sLdE4aFo9iBgHcY", "deploy@ci"}},
                           {});
        if (auto* open = panel.findChild<QToolButton*>("deviceSettingsButton")) open->click();
        ok = save(panel, directory, "panel-device-settings") && ok;
    }
    kestrel::SignatureNoticeWindow notice;
    const QString detail = QStringLiteral(
        "log in as \u201Cgit\u201D with \u201Cada@laptop\u201D "
        "SHA256:GKJQKPlvNJ4QbHVwTPb2VLgSk8pse9vVD9PGnR0Ygoo");
    notice.present(QStringLiteral("Pixel 8"), detail, false);
    ok = save(notice, directory, "notice") && ok;
    notice.present(QStringLiteral("Pixel 8"), detail, true);
    ok = save(notice, directory, "notice-1password") && ok;
    kestrel::SignatureApprovalWindow question({7, "Pixel 8", detail.toStdString()});
    ok = save(question, directory, "approval") && ok;
    kestrel::ActivityWindow activity;
    activity.setRows({
        {"2026-12-11 09:58:02", "Pixel 8", "list keys", "answered"},
        {"2026-12-11 09:58:02", "Pixel 8", "sign: " + detail, "answered"},
        {"2026-12-11 10:02:40", "Pixel 8",
         "sign: sign for \u201Cgit\u201D (a Git commit or tag) with \u201C"
         "ada@laptop\u201D "
         "SHA256:GKJQKPlvNJ4QbHVwTPb2VLgSk8pse9vVD9PGnR0Ygoo",
         "denied (by the user)"},
    });
    ok = save(activity, directory, "activity") && ok;
    return ok ? 0 : 1;
}
