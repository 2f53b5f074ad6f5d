/*
 * Shows recent relay requests as a four-column table (time, device, request, result) in a
 * top-level window. setRows replaces every row at once and puts the last given row at the top.
 * hideEvent emits hidden whenever the window is hidden, so its owner can react.
 */
#include "app/tray/activity_window.hpp"

#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/tray/plain_text.hpp"

namespace kestrel {

// Qt::Window makes this a separate top-level window even when it has a parent.
ActivityWindow::ActivityWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("recentActivity");
    setWindowTitle(QStringLiteral("Recent activity"));
    resize(960, 420);
    auto* layout = new QVBoxLayout(this);
    QLabel* note = plainLabel(QStringLiteral(
        "The latest requests of paired devices, newest first, kept since the relay started."));
    note->setWordWrap(true);
    layout->addWidget(note);
    table_ = new QTreeWidget;
    table_->setObjectName("activityTable");
    table_->setRootIsDecorated(false);
    table_->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Device"),
                             QStringLiteral("Request"), QStringLiteral("Result")});
    // The request column takes all spare width, and the last column no longer stretches. setRows
    // sizes the other three columns to their contents.
    table_->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    table_->header()->setStretchLastSection(false);
    layout->addWidget(table_);
}

void ActivityWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    Q_EMIT hidden();
}

void ActivityWindow::setRows(const QList<QStringList>& rows) {
    table_->clear();
    QList<QTreeWidgetItem*> items;
    // Walking the rows backwards puts the last given row first. clear has already deleted the
    // previous items.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        auto* item = new QTreeWidgetItem(*row);
        // The request column is the one cut short; its tool tip has the whole of it.
        item->setToolTip(2, plainToolTip(row->value(2)));
        items.append(item);
    }
    table_->addTopLevelItems(items);
    for (int column : {0, 1, 3}) table_->resizeColumnToContents(column);
}

}  // namespace kestrel
