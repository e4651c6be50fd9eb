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
//
// Settings files written by hand or by older layouts may name an id in another spelling
// (braces, capitals). Such a subgroup loads under the id when it is the only one holding the
// profile's settings; a subgroup holding nothing but fallback passwords is merged into the
// profile's, and the next save moves both to the canonical subgroup. Two spellings that both
// hold profile settings are two profiles: the canonical one (else the first) keeps the id,
// every other one loads under an id derived from its subgroup name, and a save of that
// profile moves it to a subgroup of its own. Nothing is deleted that was not loaded.
//
// A settings file that could not be read cleanly (not UTF-8, a line Qt cannot parse, a value
// that does not decode) is never rewritten: Qt would write back only what it understood and
// lose or change the rest. load() still returns what could be read; save() and remove()
// refuse, and error() says which file and why.
class ProfileStore {
public:
    static const QString connectionsGroup;

    explicit ProfileStore(QSettings& settings) : settings(settings) {}

    std::vector<ConnectionProfile> load() const;
    // Gives the profile a new id first when it has none (also when the save is refused).
    // False, with error() set and nothing written, when the settings file is unfit.
    bool save(ConnectionProfile& profile);
    // False, with error() set and nothing removed, when the settings file is unfit.
    bool remove(const QUuid& id);

    // Why the last load(), save() or remove() found the settings file unfit to be rewritten,
    // naming the file; empty when it is fine.
    QString error() const { return lastError; }

    // Why these settings cannot be rewritten without losing or changing what they hold;
    // empty when they can. Reads the whole store; call it outside any group.
    static QString settingsProblem(QSettings& settings);

private:
    bool writable();
    bool synced();

    QSettings& settings;
    mutable QString lastError;
};

} // namespace tellmora::config
