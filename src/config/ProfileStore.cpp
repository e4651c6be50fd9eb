#include "config/ProfileStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSettings>
#include <QStringDecoder>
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

QString translated(const char* text)
{
    return QCoreApplication::translate("tellmora::config::ProfileStore", text);
}

// Whether a subgroup of "connections" holds profile settings, not only fallback passwords.
// Must be called inside the group "connections".
bool holdsProfile(QSettings& s, const QString& child)
{
    s.beginGroup(child);
    const QStringList keys = s.allKeys();
    s.endGroup();
    return std::any_of(keys.begin(), keys.end(), [](const QString& key) {
        return !key.startsWith(QLatin1String("passwords/"));
    });
}

// Every spelling of one id among the subgroups of "connections", as listed.
QStringList spellingsOf(const QStringList& children, const QUuid& id)
{
    QStringList spellings;
    for (const QString& child : children) {
        if (QUuid::fromString(child) == id)
            spellings += child;
    }
    return spellings;
}

// The spelling whose settings load under the id itself: the canonical one when it holds
// profile settings, else the first that does, else the canonical one, else the first.
QString primarySpelling(QSettings& s, const QStringList& spellings, const QUuid& id)
{
    const QString canonical = groupName(id);
    if (spellings.contains(canonical) && holdsProfile(s, canonical))
        return canonical;
    for (const QString& spelling : spellings) {
        if (holdsProfile(s, spelling))
            return spelling;
    }
    return spellings.contains(canonical) ? canonical : spellings.value(0);
}

// The id a second profile-holding spelling of an id loads under: stable across loads.
QUuid twinId(const QUuid& id, const QString& spelling)
{
    return QUuid::createUuidV5(id, spelling);
}

// The subgroups that a save of the profile with this id folds into its canonical subgroup, and
// a remove deletes with it: the non-canonical spelling it was loaded from, spellings holding
// nothing but passwords, and the twin subgroup a derived id stands for.
QStringList foldedGroups(QSettings& s, const QUuid& id)
{
    const QString canonical = groupName(id);
    const QStringList children = s.childGroups();
    QStringList folded;
    const QStringList spellings = spellingsOf(children, id);
    if (!spellings.isEmpty()) {
        const QString primary = primarySpelling(s, spellings, id);
        for (const QString& spelling : spellings) {
            if (spelling != canonical && (spelling == primary || !holdsProfile(s, spelling)))
                folded += spelling;
        }
    }
    for (const QString& child : children) {
        const QUuid owner = QUuid::fromString(child);
        if (!owner.isNull() && child != groupName(owner) && twinId(owner, child) == id)
            folded += child;
    }
    return folded;
}

} // namespace

bool profileLessThan(const ConnectionProfile& a, const ConnectionProfile& b)
{
    return QString::compare(a.displayName(), b.displayName(), Qt::CaseInsensitive) < 0;
}

std::vector<ConnectionProfile> ProfileStore::load() const
{
    lastError = settingsProblem(settings);
    std::vector<ConnectionProfile> profiles;
    settings.beginGroup(connectionsGroup);
    const QStringList children = settings.childGroups();
    QList<QUuid> seen;
    for (const QString& child : children) {
        const QUuid id = QUuid::fromString(child);
        if (id.isNull() || seen.contains(id))
            continue;
        seen += id;
        const QStringList spellings = spellingsOf(children, id);
        const QString primary = primarySpelling(settings, spellings, id);
        for (const QString& spelling : spellings) {
            QUuid loadedId = id;
            if (spelling != primary) {
                // Passwords only: they belong to the profile of the primary spelling.
                if (!holdsProfile(settings, spelling))
                    continue;
                loadedId = twinId(id, spelling);
            }
            settings.beginGroup(spelling);
            profiles.push_back(readProfile(settings, loadedId));
            settings.endGroup();
        }
    }
    settings.endGroup();
    std::sort(profiles.begin(), profiles.end(), profileLessThan);
    return profiles;
}

bool ProfileStore::writable()
{
    lastError = settingsProblem(settings);
    return lastError.isEmpty();
}

bool ProfileStore::save(ConnectionProfile& profile)
{
    if (profile.id.isNull())
        profile.id = QUuid::createUuid();
    if (!writable())
        return false;
    const QString name = groupName(profile.id);

    // A profile read from another subgroup moves to its canonical one: carry over what the
    // profile store does not write itself (the fallback secrets), then drop the old subgroup
    // so that the profile does not load twice.
    settings.beginGroup(connectionsGroup);
    for (const QString& folded : foldedGroups(settings, profile.id)) {
        settings.beginGroup(folded);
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
        settings.remove(folded);
    }
    settings.endGroup();

    settings.beginGroup(connectionsGroup + QLatin1Char('/') + name);
    for (const QString& key : settings.childKeys())
        settings.remove(key);
    settings.remove(QStringLiteral("ssh"));
    writeProfile(settings, profile);
    settings.endGroup();
    return synced();
}

bool ProfileStore::remove(const QUuid& id)
{
    if (id.isNull())
        return true;
    if (!writable())
        return false;
    settings.beginGroup(connectionsGroup);
    const QStringList folded = foldedGroups(settings, id);
    settings.remove(groupName(id));
    for (const QString& group : folded)
        settings.remove(group);
    settings.endGroup();
    return synced();
}

bool ProfileStore::synced()
{
    settings.sync();
    if (settings.status() != QSettings::AccessError)
        return true;
    lastError = translated("The settings file %1 could not be written.")
                    .arg(QDir::toNativeSeparators(settings.fileName()));
    return false;
}

QString ProfileStore::settingsProblem(QSettings& settings)
{
    // Only the settings' own file is ever written back; fallback files (organisation- or
    // system-wide) are read, never rewritten, so their values are none of this file's problems.
    const bool fallbacks = settings.fallbacksEnabled();
    settings.setFallbacksEnabled(false);
    // Reading every key makes Qt parse every section, so that its status covers all of them.
    QStringList invalid;
    for (const QString& key : settings.allKeys()) {
        if (!settings.value(key).isValid())
            invalid += key;
    }
    settings.setFallbacksEnabled(fallbacks);
    const QString path = settings.fileName();
    bool iniFile = settings.format() == QSettings::IniFormat;
#if !defined(Q_OS_WIN) && !defined(Q_OS_DARWIN)
    iniFile = iniFile || settings.format() == QSettings::NativeFormat;
#endif

    QString reason;
    if (iniFile && QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            reason = translated("it cannot be read");
        } else {
            QStringDecoder decoder(QStringDecoder::Utf8);
            const QString text = decoder(file.readAll());
            if (decoder.hasError()) {
                reason = translated("it is not valid UTF-8 text");
            } else {
                // Qt reads sections, ";" comments and key=value lines; a value may go on
                // after a backslash at the end of its line.
                const QStringList lines = text.split(QLatin1Char('\n'));
                bool continued = false;
                qsizetype invalidLiterals = 0;
                for (qsizetype i = 0; i < lines.size() && reason.isEmpty(); ++i) {
                    const QString line = lines.at(i).trimmed();
                    const bool continuation = continued;
                    continued = line.endsWith(QLatin1Char('\\'));
                    if (continuation || line.isEmpty() || line.startsWith(QLatin1Char(';'))
                        || line.startsWith(QLatin1Char('[')))
                        continue;
                    const qsizetype equals = line.indexOf(QLatin1Char('='));
                    if (equals < 0)
                        reason = translated("line %1 is not a key=value pair").arg(i + 1);
                    else if (QStringView(line).mid(equals + 1).trimmed() == QLatin1String("@Invalid()"))
                        ++invalidLiterals;
                }
                // A stored empty value reads back invalid and is written back the same;
                // any further invalid value is one Qt could not decode.
                if (reason.isEmpty() && invalid.size() > invalidLiterals) {
                    reason = invalidLiterals == 0
                        ? translated("the value of %1 cannot be decoded").arg(invalid.front())
                        : translated("a value cannot be decoded");
                }
            }
        }
    }
    if (reason.isEmpty() && settings.status() == QSettings::FormatError)
        reason = translated("its format is not understood");
    if (reason.isEmpty() && settings.status() == QSettings::AccessError)
        reason = translated("it cannot be read");
    if (reason.isEmpty())
        return {};
    // One pass over both: a file name may hold "%1".
    return translated("The settings file %1 could not be read cleanly: %2. It is left untouched, "
                      "and changes to connections are not saved until it is repaired.")
        .arg(QDir::toNativeSeparators(path), reason);
}

} // namespace tellmora::config
