/*
 * Provides the program's icons: named theme icons with the style's standard icons as fallback, a
 * coloured connection dot, a database cylinder for transactions, and a reconnect icon built from
 * two themed icons. Themed, connection and transaction icons are kept in function-local static
 * caches that are never cleared, so each entry lasts for the program's run. Painted icons carry
 * one pixmap per fixed size (16, 22, 32, and 48 for the cylinder), and each pixmap's QPainter is
 * scoped so it ends before the pixmap is added to the icon.
 */
#include "browser/Icons.h"

#include <QApplication>
#include <QColor>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

#include <algorithm>

namespace tellmora {

namespace {

// With no option and no widget, the style gives its generic icon rather than one adjusted for a
// particular widget.
QIcon standardIcon(QStyle::StandardPixmap pixmap)
{
    return QApplication::style()->standardIcon(pixmap, nullptr, nullptr);
}

QPixmap blankPixmap(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

// Built once per theme, style and name: the tree asks for an icon per row it
// paints, and a new icon decoded the style's image again every time, where a
// kept one serves its pixmaps from the pixmap cache.
QIcon Icons::themed(const QString &name, QStyle::StandardPixmap fallback)
{
    // The fallback's number is part of the key because the same name with another fallback yields
    // a different icon whenever the theme lacks that name.
    static QHash<QString, QIcon> cache;
    const QString key = QIcon::themeName() + QLatin1Char('\n') + QApplication::style()->name()
                        + QLatin1Char('\n') + name + QLatin1Char('\n') + QString::number(int(fallback));
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    // SP_CustomBase stands for no fallback, so a name the theme lacks gives a null QIcon; that
    // null icon is cached like any other result.
    const QIcon icon
        = QIcon::fromTheme(name, fallback == QStyle::SP_CustomBase ? QIcon() : standardIcon(fallback));
    cache.insert(key, icon);
    return icon;
}

QIcon Icons::themed(const QString &name, const QString &fallbackName)
{
    // This lookup has no style fallback, so isNull shows whether the theme has the first name; for
    // example, themed("a", "b") gives the theme's "a", else its "b", else a null icon.
    const QIcon icon = themed(name);
    return icon.isNull() ? themed(fallbackName) : icon;
}

QIcon Icons::connection(const QString &color, bool connected)
{
    static QHash<QString, QIcon> cache;
    // The key "#ff0000+" is red and connected, and "#ff0000-" is its ring; text that is no colour
    // still gets its own entry, drawn grey.
    const QString key = color + (connected ? QLatin1Char('+') : QLatin1Char('-'));
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;

    QColor fill = QColor::fromString(color);
    if (!fill.isValid())
        fill = QColor(Qt::gray);
    const QColor outline = fill.darker(130);

    QIcon icon;
    // One pixmap per size lets QIcon pick the nearest size when a view asks for another.
    for (const int s : {16, 22, 32}) {
        QPixmap pixmap = blankPixmap(s);
        {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing, true);
            // The pen width grows with the size: 2 px at 16 and 4 px at 32. The dot fills the
            // middle 60%, so at 16 it spans 3.2 to 12.8.
            painter.setPen(QPen(outline, s / 8.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            painter.setBrush(connected ? QBrush(fill) : QBrush(Qt::transparent));
            painter.drawEllipse(QRectF(0.2 * s, 0.2 * s, 0.6 * s, 0.6 * s));
        }
        icon.addPixmap(pixmap);
    }
    cache.insert(key, icon);
    return icon;
}

QIcon Icons::object(catalog::ObjectKind kind)
{
    using catalog::ObjectKind;
    switch (kind) {
    case ObjectKind::Database:
        return themed(QStringLiteral("server-database"), QStyle::SP_DriveHDIcon);
    case ObjectKind::Schema:
        return themed(QStringLiteral("folder-documents"), QStyle::SP_DirIcon);
    case ObjectKind::Table:
    case ObjectKind::PartitionedTable:
    case ObjectKind::ForeignTable:
        return themed(QStringLiteral("table"), QStyle::SP_FileDialogDetailedView);
    case ObjectKind::View:
    case ObjectKind::MaterializedView:
        return themed(QStringLiteral("view-list-details"), QStyle::SP_FileDialogContentsView);
    case ObjectKind::Function:
    case ObjectKind::Procedure:
    case ObjectKind::Aggregate:
    case ObjectKind::Trigger:
    case ObjectKind::EventTrigger:
        return themed(QStringLiteral("code-function"), QStyle::SP_CommandLink);
    case ObjectKind::Extension:
        return themed(QStringLiteral("plugins"), QStyle::SP_FileIcon);
    case ObjectKind::Role:
        return themed(QStringLiteral("user-identity"), QStyle::SP_DirHomeIcon);
    case ObjectKind::Tablespace:
        return themed(QStringLiteral("drive-harddisk"), QStyle::SP_DriveHDIcon);
    case ObjectKind::Sequence:
    case ObjectKind::Type:
    case ObjectKind::Domain:
    case ObjectKind::Column:
    case ObjectKind::Constraint:
    case ObjectKind::Index:
    case ObjectKind::Policy:
    case ObjectKind::Publication:
        // These kinds have no icon of their own and fall through to the plain text icon below.
        break;
    }
    return themed(QStringLiteral("text-plain"), QStyle::SP_FileIcon);
}

QIcon Icons::folder()
{
    return themed(QStringLiteral("folder"), QStyle::SP_DirIcon);
}

QIcon Icons::monitoring()
{
    return themed(QStringLiteral("utilities-system-monitor"), QStyle::SP_ComputerIcon);
}

QIcon Icons::reconnect()
{
    const QIcon base = themed(QStringLiteral("network-connect"), QStyle::SP_DriveNetIcon);
    const QIcon badge = themed(QStringLiteral("view-refresh"), QStyle::SP_BrowserReload);
    // The disc colour is read on every call, so the badge stays readable after a palette change.
    const QColor disc = QGuiApplication::palette().color(QPalette::Current, QPalette::Window);

    QIcon icon;
    for (const int s : {16, 22, 32}) {
        QPixmap pixmap = blankPixmap(s);
        {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.drawPixmap(QPoint(0, 0), base.pixmap(QSize(s, s)));
            // With integer division, s = 16 gives c = 10, so the badge fills the corner from (6,6)
            // to (15,15); s = 22 gives c = 13.
            const int c = 5 * s / 8;
            const QRect corner(QPoint(s - c, s - c), QPoint(s - 1, s - 1));
            // The badge stands on a disc of the background so it reads on any base icon.
            painter.setPen(Qt::NoPen);
            painter.setBrush(disc);
            painter.drawEllipse(corner);
            painter.drawPixmap(QRect(s - c, s - c, c, c), badge.pixmap(QSize(c, c)));
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon Icons::disconnect()
{
    return themed(QStringLiteral("network-disconnect"), QStyle::SP_DialogCancelButton);
}

QIcon Icons::error()
{
    return themed(QStringLiteral("dialog-error"), QStyle::SP_MessageBoxCritical);
}

QIcon Icons::transaction(bool failed)
{
    // Slot 0 holds the open-transaction icon and slot 1 the failed one; a slot stays null until
    // its icon is first built.
    static QIcon cache[2];
    const int slot = failed ? 1 : 0;
    if (!cache[slot].isNull())
        return cache[slot];

    const QColor body = failed ? QColor(198, 40, 40) : QColor(224, 138, 0);
    const QColor outline = body.darker(150);
    const QColor lid = body.lighter(140);

    QIcon icon;
    for (const int s : {16, 22, 32, 48}) {
        QPixmap pixmap = blankPixmap(s);
        {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing, true);
            // The pen is at least 1 px: 16/16 gives 1 and 48/16 gives 3.
            painter.setPen(QPen(outline, std::max(s / 16.0, 1.0), Qt::SolidLine, Qt::SquareCap,
                                Qt::BevelJoin));

            // The body outline runs down the left side, along the bottom half-ellipse, up the
            // right side, and back across the front of the top ellipse; the lid is drawn over it
            // afterwards.
            QPainterPath path;
            path.moveTo(0.18 * s, 0.23 * s);
            path.lineTo(0.18 * s, 0.77 * s);
            path.arcTo(QRectF(0.18 * s, 0.66 * s, 0.64 * s, 0.22 * s), 180, 180);
            path.lineTo(0.82 * s, 0.23 * s);
            path.arcTo(QRectF(0.18 * s, 0.12 * s, 0.64 * s, 0.22 * s), 0, -180);
            painter.setBrush(body);
            painter.drawPath(path);

            painter.setBrush(lid);
            painter.drawEllipse(QRectF(0.18 * s, 0.12 * s, 0.64 * s, 0.22 * s));

            painter.setBrush(Qt::NoBrush);
            // drawArc takes angles in sixteenths of a degree, so this draws the lower half of a
            // middle band across the cylinder.
            painter.drawArc(QRectF(0.18 * s, 0.39 * s, 0.64 * s, 0.22 * s), 180 * 16, 180 * 16);
        }
        icon.addPixmap(pixmap);
    }
    cache[slot] = icon;
    return icon;
}

} // namespace tellmora
