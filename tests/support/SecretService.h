#pragma once

#include "Wait.h"
#include "config/PasswordStore.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace tellmora::test {

// Calls a method of the Secret Service object of the session's keyring, as another
// client of the keyring would (through gdbus); its printed answer, or nothing when
// the call failed or gdbus is missing.
inline std::optional<QString> callSecretService(const QString &method, const QStringList &arguments)
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                            QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                            QStringLiteral("org.freedesktop.Secret.Service.") + method}
                    + arguments);
    if (!waitForFinished(gdbus) || gdbus.exitStatus() != QProcess::NormalExit || gdbus.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(gdbus.readAllStandardOutput());
}

// The object path of the collection the default alias names, from ReadAlias's answer.
inline QString defaultCollection()
{
    const std::optional<QString> answer = callSecretService(QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    if (!answer)
        return {};
    const qsizetype open = answer->indexOf(QLatin1Char('\''));
    const qsizetype close = answer->indexOf(QLatin1Char('\''), open + 1);
    return open < 0 || close < 0 ? QString() : answer->mid(open + 1, close - open - 1);
}

// Whether another client of the keyring (secret-tool) finds a profile's keychain
// entry, locked or not.
inline bool keyringHolds(const QUuid &id, config::PasswordStore::Secret which)
{
    const QString key = config::PasswordStore::keychainKey(id, which);
    QProcess tool;
    // It prints the attributes to its error output.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                config::PasswordStore::keychainService, QStringLiteral("user"), key});
    if (!waitForFinished(tool))
        qFatal("secret-tool did not finish");
    return QString::fromUtf8(tool.readAll()).contains(QStringLiteral("attribute.user = ") + key);
}

} // namespace tellmora::test
