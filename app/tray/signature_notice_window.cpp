#include "app/tray/signature_notice_window.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/tray/plain_text.hpp"
#include "platform/desktop_notice_presenter.hpp"

namespace kestrel {

// Both signature windows must be seen at once, over whatever the user works in, a fullscreen
// window included: a question nobody sees fails after 30 seconds. Asking the window manager is
// not enough. Openbox, for one, stacks a fullscreen window that has the focus in a layer above
// every window it manages, whatever its type (utility, dialog, splash, notification) or state
// (_NET_WM_STATE_ABOVE), and a raise after mapping stays inside the window's own layer; the
// extended window manager hints leave the order of a focused fullscreen window and an "above"
// one to the window manager. Only a window the window manager does not manage at all
// (override-redirect, which X11BypassWindowManagerHint asks for) stays over it, as the pop-ups
// of notification daemons do. That costs these windows nothing they need: the window manager's
// frame, its placement (they centre themselves) and its focus handling, which they refuse
// anyway (WindowDoesNotAcceptFocus): a click reaches an unmanaged window all the same, and the
// keyboard stays where it was. A screen locker grabs the pointer, so a question that shows over
// a locked screen cannot be answered there. Qt::Tool keeps the windows out of task bars.
//
// The flags mean nothing to a Wayland compositor: the xdg-shell protocol gives a client neither
// its position nor a stacking layer, so a native Wayland window goes where the compositor puts
// it, under a fullscreen window. Hence preferX11OnWayland below; where the windows may still
// stay hidden, a desktop notification doubles them (SignatureNotification).
const Qt::WindowFlags SignatureNoticeWindow::signatureWindowFlags =
    Qt::Tool | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
    Qt::WindowDoesNotAcceptFocus;

// Through XWayland the app's windows are X11 windows, and the compositor's X11 window manager
// leaves unmanaged ones where they ask to be and over the other windows of the desktop (under
// weston: centred, and over Wayland windows mapped or raised after them; under a fullscreen
// Wayland window still). That is the app's only way to keep the signature windows centred and on
// top, and the panel beside the tray icon. The whole app goes, since Qt runs one platform per
// process; what it gives up there is Wayland's own scaling (a fractional scale is drawn by the
// compositor, softer) and nothing the tray uses: the icon is a StatusNotifierItem on D-Bus on
// either platform. The layer-shell protocol, which would let a Wayland client stay on top, is
// not offered by every compositor (weston lacks it) nor by Qt itself. A user who sets
// QT_QPA_PLATFORM keeps their choice, and Qt falls back to Wayland when X11 fails to open.
bool preferX11OnWayland() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    qputenv("QT_QPA_PLATFORM", "xcb;wayland");
    return true;
}

const QString SignatureNoticeWindow::onePasswordText = QStringLiteral(
    "Approve it in 1Password \u2014 if no dialog appears, click the 1Password icon in the menu "
    "bar (look for the small dot) and open the waiting request.");

QString SignatureNoticeWindow::deviceText(const QString& deviceName) {
    return QStringLiteral("\u201C") + deviceName +
           QStringLiteral("\u201D is connecting and needs to sign with a key in your agent.");
}

QString SignatureNoticeWindow::wrappable(const QString& text) {
    static const QString prefix = QStringLiteral("SHA256:");
    constexpr int piece = 13;
    QString result;
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf(prefix, from)) != -1;) {
        qsizetype end = text.indexOf(QLatin1Char(' '), at);
        if (end == -1) end = text.size();
        result += text.mid(from, at - from);
        for (qsizetype part = at; part < end; part += piece) {
            if (part != at) result += QChar(0x200B);
            result += text.mid(part, std::min<qsizetype>(piece, end - part));
        }
        from = end;
    }
    return result + text.mid(from);
}

QVBoxLayout* SignatureNoticeWindow::layOutWithKey(QWidget* window, const QString& headlineText) {
    auto* layout = new QHBoxLayout(window);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QLabel* key = plainLabel();
    key->setObjectName("keySymbol");
    key->setPixmap(QIcon(QStringLiteral(":/kestrel/kestrel-relay.svg")).pixmap(40, 40));
    layout->addWidget(key, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    QLabel* headline = plainLabel(headlineText);
    headline->setObjectName("headline");
    QFont bold = headline->font();
    bold.setWeight(QFont::DemiBold);
    headline->setFont(bold);
    texts->addWidget(headline);
    layout->addLayout(texts, 1);
    return texts;
}

void SignatureNoticeWindow::centre(QWidget* window) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

void SignatureNoticeWindow::paintBorder(QWidget* window) {
    QPainter painter(window);
    painter.setPen(window->palette().color(QPalette::Mid));
    painter.drawRect(window->rect().adjusted(0, 0, -1, -1));
}

SignatureNoticeWindow::SignatureNoticeWindow(QWidget* parent)
    : QWidget(parent, signatureWindowFlags) {
    setObjectName("signatureNotice");
    setWindowTitle(QStringLiteral("SSH Signature Request"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(noticeWidth, noticeHeight);

    QVBoxLayout* texts = layOutWithKey(this, QStringLiteral("SSH signature requested"));
    device_ = plainLabel();
    device_->setObjectName("deviceText");
    detail_ = plainLabel();
    detail_->setObjectName("detailText");
    onePassword_ = plainLabel(onePasswordText);
    onePassword_->setObjectName("onePasswordText");
    for (QLabel* text : {device_, detail_, onePassword_}) {
        text->setWordWrap(true);
        text->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(text);
    }
    QFont small = onePassword_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    onePassword_->setFont(small);
    detail_->setForegroundRole(QPalette::WindowText);
    texts->addStretch();
}

void SignatureNoticeWindow::present(const QString& deviceName, const QString& detail,
                                    bool onePassword) {
    device_->setText(deviceText(deviceName));
    detail_->setText(wrappable(detail));
    detail_->setVisible(!detail.isEmpty());
    onePassword_->setVisible(onePassword);
    // Taller than usual only when the texts need it (a long key comment, the 1Password line).
    setMinimumSize(noticeWidth, noticeHeight);
    setMaximumSize(noticeWidth, QWIDGETSIZE_MAX);
    adjustSize();
    centre(this);
    show();
    raise();
    notification_ = SignatureNotification::whereNeeded();
    if (notification_) notification_->showNotice(deviceName, detail, onePassword);
}

void SignatureNoticeWindow::paintEvent(QPaintEvent*) { paintBorder(this); }

void SignatureNoticeWindow::hideEvent(QHideEvent* event) {
    if (notification_) notification_->hideNotice();
    notification_ = nullptr;
    QWidget::hideEvent(event);
}

// Under X11 the windows are unmanaged and so over every window (see signatureWindowFlags). On a
// Wayland session the compositor decides, and no client can learn whether a fullscreen window is
// up: a native Wayland window is placed under it, and so is an XWayland one under weston. There a
// desktop notification says the same, which the session's notification server shows where the
// compositor lets it (GNOME Shell draws urgent ones itself, mako and others in the layer-shell
// overlay, over fullscreen windows; under weston, nothing of a client's gets over one), and the
// question's carries the answers. The question's is critical, since it waits for the user and
// fails unseen; the notice's keeps the normal urgency the relay gives it: it asks nothing, and a
// server may keep a critical notification on screen after its signature is done. Under X11 a
// notification would only repeat what is on screen.
bool SignatureNotification::mayBeHidden() {
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland"))) return true;
    return platform == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

SignatureNotification* SignatureNotification::whereNeeded() {
    static QPointer<SignatureNotification> made;
    if (made || !mayBeHidden() || QCoreApplication::instance() == nullptr) return made;
    auto onePassword = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<DesktopNoticePresenter> presenter =
        DesktopNoticePresenter::connect([onePassword] { return onePassword->load(); });
    if (!presenter) return nullptr;
    made = new SignatureNotification(std::move(presenter), std::move(onePassword),
                                     QCoreApplication::instance());
    return made;
}

SignatureNotification::SignatureNotification(std::unique_ptr<DesktopNoticePresenter> presenter,
                                             std::shared_ptr<std::atomic<bool>> onePassword,
                                             QObject* parent)
    : QObject(parent), onePassword_(std::move(onePassword)), presenter_(std::move(presenter)) {
    // The presenter calls from its own thread; the answer crosses to this object's, where the
    // question's window takes it. The presenter stops before this object goes (its destructor),
    // so no call comes after.
    presenter_->setApprovalHandler([this](std::uint64_t requestID, ApprovalDecision decision) {
        QMetaObject::invokeMethod(
            this,
            [this, requestID, decision] { Q_EMIT answered(requestID, static_cast<int>(decision)); },
            Qt::QueuedConnection);
    });
}

SignatureNotification::~SignatureNotification() { presenter_.reset(); }

void SignatureNotification::showNotice(const QString& deviceName, const QString& detail,
                                       bool onePassword) {
    *onePassword_ = onePassword;
    presenter_->showNotice(deviceName.toStdString(), detail.toStdString());
}

void SignatureNotification::hideNotice() { presenter_->hideNotice(); }

void SignatureNotification::ask(const ApprovalPrompt& prompt) { presenter_->askApproval(prompt); }

void SignatureNotification::endQuestion(std::uint64_t requestID) {
    presenter_->endApproval(requestID);
}

}  // namespace kestrel
