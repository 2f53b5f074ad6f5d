#pragma once

// The notice that a paired device is signing: a small window over everything else, naming the
// device, shown and hidden by the relay (which counts overlapping requests, so one notice serves
// them all). It never takes keyboard focus: the user keeps typing where they were, which on a
// Linux desktop stands in for handing focus back afterwards.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/notice_presenter.hpp"

class QLabel;
class QVBoxLayout;

namespace kestrel {

class DesktopNoticePresenter;
class SignatureNotification;

// Called before the QApplication is made: on a Wayland session that also offers X11 (XWayland),
// and unless the user chose a Qt platform, the app takes X11, where the signature windows can
// place themselves and stay over other windows (the .cpp says why). True when it chose; the
// caller then clears QT_QPA_PLATFORM once Qt has read it, so that programs the app starts get
// the user's environment.
bool preferX11OnWayland();

class SignatureNoticeWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int noticeWidth = 380;
    static constexpr int noticeHeight = 150;
    // What both signature windows are to the window system (the .cpp says why).
    static const Qt::WindowFlags signatureWindowFlags;

    explicit SignatureNoticeWindow(QWidget* parent = nullptr);

    // Brings the notice up, centred on the screen, for the device, with what the signature is
    // for (detail); onePassword adds where to approve the request in 1Password.
    void present(const QString& deviceName, const QString& detail, bool onePassword);

    static QString deviceText(const QString& deviceName);
    // The text with break opportunities (zero-width spaces) inside each key fingerprint: at 50
    // characters without a space, one would run past the edge of a narrow window.
    static QString wrappable(const QString& text);
    // The layout both signature windows share: the key symbol on the left, and beside it a
    // column that starts with the bold headline; the column is returned for the rest.
    static QVBoxLayout* layOutWithKey(QWidget* window, const QString& headlineText);
    // Moves the window to the middle of the primary screen.
    static void centre(QWidget* window);
    // The thin border of a window that has no window manager's frame.
    static void paintBorder(QWidget* window);
    static const QString onePasswordText;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QLabel* device_;
    QLabel* detail_;
    QLabel* onePassword_;
    QPointer<SignatureNotification> notification_;
};

// The desktop notification that doubles the signature windows where they may stay hidden under
// a fullscreen window (see mayBeHidden). One for the app, made when first needed; it goes with
// the application object, and every notification it put up goes with it.
class SignatureNotification : public QObject {
    Q_OBJECT

public:
    // Whether the signature windows may stay hidden under a fullscreen window here.
    static bool mayBeHidden();
    // The app's, where the windows may stay hidden and the session has a notification server;
    // else none (asked again next time: the server may start after the app at login).
    static SignatureNotification* whereNeeded();

    ~SignatureNotification() override;

    void showNotice(const QString& deviceName, const QString& detail, bool onePassword);
    void hideNotice();
    // With Allow, Allow for 10 minutes and Deny where the server shows actions: the choice
    // comes back as answered.
    void ask(const ApprovalPrompt& prompt);
    void endQuestion(std::uint64_t requestID);

Q_SIGNALS:
    void answered(quint64 requestID, int decision);  // an ApprovalDecision

private:
    SignatureNotification(std::unique_ptr<DesktopNoticePresenter> presenter,
                          std::shared_ptr<std::atomic<bool>> onePassword, QObject* parent);

    // What the presenter asks when it words the notice: whether 1Password signs this one.
    std::shared_ptr<std::atomic<bool>> onePassword_;
    std::unique_ptr<DesktopNoticePresenter> presenter_;
};

}  // namespace kestrel
