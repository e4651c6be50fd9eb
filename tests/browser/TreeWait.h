#pragma once

#include <QAbstractItemModel>
#include <QTest>
#include <QTreeView>

namespace tellmora::test {

// Expands parent in the view and waits for its child row with that label, which
// the browser model loads from the server; invalid when it never came.
inline QModelIndex expandTo(QTreeView &view, const QModelIndex &parent, const QString &label)
{
    view.expand(parent);
    QModelIndex found;
    (void)QTest::qWaitFor(
        [&] {
            for (int row = 0; row < view.model()->rowCount(parent); ++row) {
                const QModelIndex at = view.model()->index(row, 0, parent);
                if (at.data().toString() == label) {
                    found = at;
                    return true;
                }
            }
            return false;
        },
        15000);
    return found;
}

} // namespace tellmora::test
