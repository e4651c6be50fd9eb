/*
 * Writes one remembered value, but only after ProfileStore::settingsProblem finds the whole store
 * readable; returns whether it wrote.
 */
#include "config/SettingsFile.h"

#include "config/ProfileStore.h"

#include <QSettings>

namespace tellmora::config {

bool rememberSetting(QSettings& settings, const QString& key, const QVariant& value)
{
    if (!ProfileStore::settingsProblem(settings).isEmpty())
        return false;
    settings.setValue(key, value);
    return true;
}

} // namespace tellmora::config
