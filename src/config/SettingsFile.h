#pragma once

#include <QString>
#include <QVariant>

class QSettings;

namespace tellmora::config {

// Stores a remembered value (a window's place, a folder, a filter) unless the
// settings file could not be read cleanly: Qt writes back only what it
// understood, so the rest of such a file would be lost. False when the value
// was not stored. Call it outside any group.
bool rememberSetting(QSettings& settings, const QString& key, const QVariant& value);

} // namespace tellmora::config
