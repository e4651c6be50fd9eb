#pragma once

#include "config/ConnectionProfile.h"
#include "config/PasswordStore.h"
#include "session/Session.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class QLineEdit;

namespace Ui {
class ConnectionDialog;
}

namespace tellmora {

// The form in which one connection profile is created or edited. It saves
// nothing itself: the caller takes profile() and any newly typed secrets after
// exec(). Test Connection opens a throw-away Session with the form's values.
class ConnectionDialog : public QDialog
{
    Q_OBJECT

public:
    ConnectionDialog(const config::ConnectionProfile &profile, config::PasswordStore *store,
                     QWidget *parent = nullptr);
    ~ConnectionDialog() override;

    void setProfile(const config::ConnectionProfile &profile);
    config::ConnectionProfile profile() const;
    // The state of the profile's session, which keeps the settings it was opened with
    // (Disconnected: none). An open or a failed one gets a note that the changes apply at
    // the next Connect, not at Reconnect.
    void setSessionState(Session::State state);

    // The typed secret when the field was edited since setProfile (even when
    // emptied), else nothing: the saved secret stays as it is.
    std::optional<QString> password() const;
    std::optional<QString> sshSecret() const;

    void accept() override;
    QString testStatus() const;

private:
    void chooseColor();
    void setColor(const QString &color);
    void browseFile(QLineEdit *edit, const QString &title);
    void updateEnabled();
    bool sshSecretUsable() const;
    bool sshSecretSaved() const;
    void testConnection();
    void startTest(const QString &password, const QString &sshSecret);
    void onTestStateChanged(Session *session);
    void finishTest(bool ok, const QString &message);

    std::unique_ptr<Ui::ConnectionDialog> ui;
    config::PasswordStore *passwordStore = nullptr;
    QUuid profileId;
    QString color;
    bool passwordEdited = false;
    // The store holds a database password for the profile (as far as it has answered).
    bool passwordSaved = false;
    bool sshSecretEdited = false;
    // The SSH secret the store holds for the profile, by the login it was saved for: it
    // answers only that login, so another authentication shows no saved secret.
    std::optional<config::PasswordStore::Secret> savedSshSecret;
    QPointer<Session> testSession;
    // Bumped when a test ends, so a saved-secret read of an ended test starts nothing.
    quint64 testGeneration = 0;
};

// "17.2" for 170002; "9.6.24" for 90624 (the numbering before version 10).
QString formatServerVersion(int version);

} // namespace tellmora
