#include "config/ProfileStore.h"

#include <QList>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace tellmora::config {

const QString ProfileStore::connectionsGroup = QStringLiteral("connections");

namespace {

QString groupName(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

QString modeText(PasswordMode mode)
{
    switch (mode) {
    case PasswordMode::Ask:
        return QStringLiteral("ask");
    case PasswordMode::None:
        return QStringLiteral("none");
    case PasswordMode::Save:
        break;
    }
    return QStringLiteral("save");
}

PasswordMode modeFromText(const QString& text)
{
    if (text == QLatin1String("ask"))
        return PasswordMode::Ask;
    if (text == QLatin1String("none"))
        return PasswordMode::None;
    return PasswordMode::Save;
}

QString authText(SshTunnelSettings::Auth auth)
{
    switch (auth) {
    case SshTunnelSettings::Auth::Key:
        return QStringLiteral("key");
    case SshTunnelSettings::Auth::Password:
        return QStringLiteral("password");
    case SshTunnelSettings::Auth::Agent:
        break;
    }
    return QStringLiteral("agent");
}

SshTunnelSettings::Auth authFromText(const QString& text)
{
    if (text == QLatin1String("key"))
        return SshTunnelSettings::Auth::Key;
    if (text == QLatin1String("password"))
        return SshTunnelSettings::Auth::Password;
    return SshTunnelSettings::Auth::Agent;
}

// Reads the keys of the current group (a profile's subgroup) over the defaults.
ConnectionProfile readProfile(const QSettings& s, const QUuid& id)
{
    ConnectionProfile p;
    p.id = id;
    p.name = s.value(QStringLiteral("name")).toString();
    p.color = s.value(QStringLiteral("color")).toString();
    p.host = s.value(QStringLiteral("host"), p.host).toString();
    p.port = s.value(QStringLiteral("port"), p.port).toInt();
    p.database = s.value(QStringLiteral("database"), p.database).toString();
    p.user = s.value(QStringLiteral("user")).toString();
    p.passwordMode = modeFromText(s.value(QStringLiteral("passwordMode")).toString());
    p.showAllDatabases = s.value(QStringLiteral("showAllDatabases"), p.showAllDatabases).toBool();
    p.sslMode = s.value(QStringLiteral("sslMode"), p.sslMode).toString();
    p.sslRootCert = s.value(QStringLiteral("sslRootCert")).toString();
    p.sslCert = s.value(QStringLiteral("sslCert")).toString();
    p.sslKey = s.value(QStringLiteral("sslKey")).toString();
    p.applicationName = s.value(QStringLiteral("applicationName"), p.applicationName).toString();
    p.connectTimeout = s.value(QStringLiteral("connectTimeout"), p.connectTimeout).toInt();
    p.extraParameters = s.value(QStringLiteral("extraParameters")).toString();
    p.ssh.enabled = s.value(QStringLiteral("ssh/enabled"), p.ssh.enabled).toBool();
    p.ssh.host = s.value(QStringLiteral("ssh/host")).toString();
    p.ssh.port = s.value(QStringLiteral("ssh/port"), p.ssh.port).toInt();
    p.ssh.user = s.value(QStringLiteral("ssh/user")).toString();
    p.ssh.auth = authFromText(s.value(QStringLiteral("ssh/auth")).toString());
    p.ssh.keyFile = s.value(QStringLiteral("ssh/keyFile")).toString();
    p.ssh.passwordMode = modeFromText(s.value(QStringLiteral("ssh/passwordMode")).toString());
    return p;
}

void writeProfile(QSettings& s, const ConnectionProfile& p)
{
    s.setValue(QStringLiteral("name"), p.name);
    s.setValue(QStringLiteral("color"), p.color);
    s.setValue(QStringLiteral("host"), p.host);
    s.setValue(QStringLiteral("port"), p.port);
    s.setValue(QStringLiteral("database"), p.database);
    s.setValue(QStringLiteral("user"), p.user);
    s.setValue(QStringLiteral("passwordMode"), modeText(p.passwordMode));
    s.setValue(QStringLiteral("showAllDatabases"), p.showAllDatabases);
    s.setValue(QStringLiteral("sslMode"), p.sslMode);
    s.setValue(QStringLiteral("sslRootCert"), p.sslRootCert);
    s.setValue(QStringLiteral("sslCert"), p.sslCert);
    s.setValue(QStringLiteral("sslKey"), p.sslKey);
    s.setValue(QStringLiteral("applicationName"), p.applicationName);
    s.setValue(QStringLiteral("connectTimeout"), p.connectTimeout);
    s.setValue(QStringLiteral("extraParameters"), p.extraParameters);
    s.setValue(QStringLiteral("ssh/enabled"), p.ssh.enabled);
    s.setValue(QStringLiteral("ssh/host"), p.ssh.host);
    s.setValue(QStringLiteral("ssh/port"), p.ssh.port);
    s.setValue(QStringLiteral("ssh/user"), p.ssh.user);
    s.setValue(QStringLiteral("ssh/auth"), authText(p.ssh.auth));
    s.setValue(QStringLiteral("ssh/keyFile"), p.ssh.keyFile);
    s.setValue(QStringLiteral("ssh/passwordMode"), modeText(p.ssh.passwordMode));
}

// Subgroups of "connections" that name the id in another spelling than the canonical one
// (braces, upper case). Must be called inside the group "connections".
QStringList aliasGroups(const QSettings& s, const QUuid& id)
{
    const QString canonical = groupName(id);
    QStringList aliases;
    for (const QString& child : s.childGroups()) {
        if (child != canonical && QUuid::fromString(child) == id)
            aliases += child;
    }
    return aliases;
}

} // namespace

bool profileLessThan(const ConnectionProfile& a, const ConnectionProfile& b)
{
    return QString::compare(a.displayName(), b.displayName(), Qt::CaseInsensitive) < 0;
}

std::vector<ConnectionProfile> ProfileStore::load() const
{
    std::vector<ConnectionProfile> profiles;
    // One profile per id, read from the best of its spellings: a subgroup holding profile keys
    // beats one holding only fallback secrets (a secret saved for a profile still stored under
    // another spelling lands in the canonical subgroup), then the canonical spelling wins.
    std::vector<int> ranks;
    settings.beginGroup(connectionsGroup);
    const QStringList children = settings.childGroups();
    for (const QString& child : children) {
        const QUuid id = QUuid::fromString(child);
        if (id.isNull())
            continue;
        settings.beginGroup(child);
        const QStringList keys = settings.allKeys();
        const bool profileKeys = std::any_of(keys.begin(), keys.end(), [](const QString& key) {
            return !key.startsWith(QLatin1String("passwords/"));
        });
        const int rank = (profileKeys ? 2 : 0) + (child == groupName(id) ? 1 : 0);
        const auto same = std::find_if(profiles.begin(), profiles.end(),
                                       [&](const ConnectionProfile& p) { return p.id == id; });
        if (same == profiles.end()) {
            profiles.push_back(readProfile(settings, id));
            ranks.push_back(rank);
        } else if (rank > ranks[std::size_t(same - profiles.begin())]) {
            *same = readProfile(settings, id);
            ranks[std::size_t(same - profiles.begin())] = rank;
        }
        settings.endGroup();
    }
    settings.endGroup();
    std::sort(profiles.begin(), profiles.end(), profileLessThan);
    return profiles;
}

void ProfileStore::save(ConnectionProfile& profile)
{
    if (profile.id.isNull())
        profile.id = QUuid::createUuid();
    const QString name = groupName(profile.id);

    // A profile read from another spelling of its id moves to the canonical subgroup: carry
    // over what the profile store does not write itself (the fallback secrets), then drop the
    // old subgroup so that the id does not load twice.
    settings.beginGroup(connectionsGroup);
    for (const QString& alias : aliasGroups(settings, profile.id)) {
        settings.beginGroup(alias);
        QList<std::pair<QString, QVariant>> carried;
        for (const QString& key : settings.allKeys()) {
            if (key.contains(QLatin1Char('/')) && !key.startsWith(QLatin1String("ssh/")))
                carried.append({key, settings.value(key)});
        }
        settings.endGroup();
        for (const auto& [key, value] : carried) {
            const QString target = name + QLatin1Char('/') + key;
            if (!settings.contains(target))
                settings.setValue(target, value);
        }
        settings.remove(alias);
    }
    settings.endGroup();

    settings.beginGroup(connectionsGroup + QLatin1Char('/') + name);
    for (const QString& key : settings.childKeys())
        settings.remove(key);
    settings.remove(QStringLiteral("ssh"));
    writeProfile(settings, profile);
    settings.endGroup();
}

void ProfileStore::remove(const QUuid& id)
{
    if (id.isNull())
        return;
    settings.beginGroup(connectionsGroup);
    settings.remove(groupName(id));
    for (const QString& alias : aliasGroups(settings, id))
        settings.remove(alias);
    settings.endGroup();
}

} // namespace tellmora::config
