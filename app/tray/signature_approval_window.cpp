/*
 * Builds the window that asks whether one device may make one SSH signature, from an
 * ApprovalPrompt, and reports the choice by request ID. It borrows its flags, keyed layout,
 * border, wrapping and centring from SignatureNoticeWindow. On its first show it may also put the
 * same question in a SignatureNotification. A click on one of its three buttons and an answer from
 * that notification both go through answer(), which keeps only the first one and emits answered.
 * Destroying the window ends the notification's question.
 */
#include "app/tray/signature_approval_window.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/tray/plain_text.hpp"
#include "app/tray/signature_notice_window.hpp"

namespace kestrel {

QString SignatureApprovalWindow::questionText(const QString& deviceName, const QString& detail) {
    return QStringLiteral("\u201C") + deviceName + QStringLiteral("\u201D asks to ") + detail +
           QStringLiteral(".");
}

SignatureApprovalWindow::SignatureApprovalWindow(const ApprovalPrompt& prompt, QWidget* parent)
    : QWidget(parent, SignatureNoticeWindow::signatureWindowFlags), prompt_(prompt) {
    setObjectName("signatureApproval");
    setWindowTitle(QStringLiteral("SSH Signature Request"));
    // It is shown without taking focus, and its buttons take no focus and are never default, so a
    // keystroke meant for another window cannot answer it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedWidth(420);

    QVBoxLayout* texts =
        SignatureNoticeWindow::layOutWithKey(this, QStringLiteral("Allow this SSH signature?"));
    QLabel* question = plainLabel(SignatureNoticeWindow::wrappable(questionText(
        QString::fromStdString(prompt.deviceName), QString::fromStdString(prompt.detail))));
    question->setObjectName("questionText");
    question->setWordWrap(true);
    texts->addWidget(question);
    QLabel* waits = plainLabel(QStringLiteral("It waits up to 30 seconds, then fails."));
    waits->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(waits);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    const struct {
        const char* name;
        const char* text;
        ApprovalDecision decision;
    } choices[] = {
        {"denyButton", "Deny", ApprovalDecision::deny},
        {"allowForTenMinutesButton", "Allow for 10 minutes", ApprovalDecision::allowForTenMinutes},
        {"allowButton", "Allow", ApprovalDecision::allow},
    };
    for (const auto& choice : choices) {
        auto* button = new QPushButton(QString::fromUtf8(choice.text));
        button->setObjectName(choice.name);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this,
                [this, decision = choice.decision] { answer(decision); });
        buttons->addWidget(button);
    }
    texts->addLayout(buttons);
    adjustSize();
    SignatureNoticeWindow::centre(this);
}

SignatureApprovalWindow::~SignatureApprovalWindow() {
    // Withdraws the question from the notification, whether or not it was answered.
    if (notification_) notification_->endQuestion(prompt_.requestID);
}

void SignatureApprovalWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A second show, or a show after the answer, asks no second notification.
    if (notification_ || isAnswered_) return;
    notification_ = SignatureNotification::whereNeeded();
    // whereNeeded may give none; then the window alone asks.
    if (!notification_) return;
    connect(notification_, &SignatureNotification::answered, this,
            [this](quint64 requestID, int decision) {
                // The notification's answered signal carries a request ID, so decisions for other
                // requests are ignored here.
                if (requestID == prompt_.requestID) answer(static_cast<ApprovalDecision>(decision));
            });
    notification_->ask(prompt_);
}

void SignatureApprovalWindow::paintEvent(QPaintEvent*) { SignatureNoticeWindow::paintBorder(this); }

void SignatureApprovalWindow::answer(ApprovalDecision decision) {
    // The window and its notification may both be answered: the first answer counts.
    if (isAnswered_) return;
    isAnswered_ = true;
    // Greys out every button once answered, so later clicks reach nothing.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setEnabled(false);
    Q_EMIT answered(prompt_.requestID, static_cast<int>(decision));
}

}  // namespace kestrel
