#pragma once

// The question for one sign request of a device set to ask first: what the signature is for,
// and Allow, Allow for 10 minutes or Deny. Over every other window, like the notice, and like it
// never takes keyboard focus: a key pressed while typing elsewhere must not answer it, so only a
// click does (or the desktop notification that doubles it where it may stay hidden). The relay
// takes it down when the request stops waiting.

#include <QPointer>
#include <QWidget>

#include <cstdint>

#include "platform/notice_presenter.hpp"

namespace kestrel {

class SignatureNotification;

class SignatureApprovalWindow : public QWidget {
    Q_OBJECT

public:
    explicit SignatureApprovalWindow(const ApprovalPrompt& prompt, QWidget* parent = nullptr);
    ~SignatureApprovalWindow() override;

    std::uint64_t requestID() const noexcept { return prompt_.requestID; }
    static QString questionText(const QString& deviceName, const QString& detail);

Q_SIGNALS:
    // One answer per window; the buttons are disabled once it is given.
    void answered(quint64 requestID, int decision);  // an ApprovalDecision

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void answer(ApprovalDecision decision);

    ApprovalPrompt prompt_;
    bool isAnswered_ = false;
    QPointer<SignatureNotification> notification_;
};

}  // namespace kestrel
