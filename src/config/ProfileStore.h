#pragma once

#include "config/ConnectionProfile.h"

#include <QString>
#include <QUuid>

#include <vector>

class QSettings;

namespace tellmora::config {

// Display order of profiles: display names compared case-insensitively.
bool profileLessThan(const ConnectionProfile& a, const ConnectionProfile& b);

// The saved connection profiles, one settings subgroup per profile id under "connections".
class ProfileStore {
public:
    static const QString connectionsGroup;

    explicit ProfileStore(QSettings& settings) : settings(settings) {}

    std::vector<ConnectionProfile> load() const;
    // Gives the profile a new id first when it has none.
    void save(ConnectionProfile& profile);
    void remove(const QUuid& id);

private:
    QSettings& settings;
};

} // namespace tellmora::config
