/*
 * Builds labels and tool tips that show device text as plain characters rather than markup.
 */
#include "app/tray/plain_text.hpp"

#include <QLabel>
#include <QTextDocument>

namespace kestrel {

QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    // Escaping turns "a<b>" into "a&lt;b&gt;" inside the paragraph.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace kestrel
