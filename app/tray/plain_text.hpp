#pragma once

// Text that came from a device (its name, what a signature is for, the key's comment, why a
// pairing is held) is shown as the characters it holds, never as markup. Qt guesses otherwise:
// a label left at Qt::AutoText, and every tool tip, is drawn as rich text whenever
// Qt::mightBeRichText says it may be, so a login user named "<b>git</b><br>answered: allowed"
// would draw bold type and a line of its own. Every label and tool tip of the tray is made here.

#include <QString>

class QLabel;

namespace kestrel {

// A label that draws its text as plain text, whatever it looks like.
QLabel* plainLabel(const QString& text = {});

// The tool tip that shows text as it stands. Qt decides by Qt::mightBeRichText alone, so text
// it would take for markup is escaped, and kept to its spaces and line breaks; other text is
// left as it is (a tray host that takes the tool tip as plain text shows it unchanged).
QString plainToolTip(const QString& text);

}  // namespace kestrel
