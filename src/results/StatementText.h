#pragma once

#include "sql/PsqlVariables.h"

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace tellmora::statement {

// The statement with every "\;" outside strings, identifiers and comments
// written as ";", as psql sends it: the separator joins statements into one
// query text. Each change is recorded (offsets in the text as written).
QByteArray unescapeSemicolons(const QByteArray &sql, std::vector<sql::PsqlVariables::Replacement> *replacements,
                              sql::PlainStrings strings = sql::PlainStrings::Standard);

// Replacements made on an intermediate text, mapped back through the earlier
// ones and merged with them: one list that maps the final text to the first.
std::vector<sql::PsqlVariables::Replacement>
composeReplacements(const std::vector<sql::PsqlVariables::Replacement> &first,
                    const std::vector<sql::PsqlVariables::Replacement> &second);

// The byte length of the first characters (code points) of a UTF-8 text, as
// far as the text goes: the server counts the error position of a statement
// in characters, the editor in bytes.
qint64 characterBytes(QByteArrayView utf8, qint64 characters);

// True only for a query that can be run again without changing anything:
// SELECT, TABLE, VALUES, SHOW or a WITH over them, with no data-changing
// statement inside, no SELECT INTO and no call of the sequence functions.
// Anything else, and anything not recognised, counts as changing data.
// Plain strings are read as the server that runs it will read them.
bool isReadOnly(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);

// More than one statement in the text as the server would read it: a ';'
// outside strings, comments and bodies with more than blanks after it. An
// EXPLAIN prefix covers only the first; the server would run the others.
bool holdsSeveralStatements(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);

// True when a statement of the text (joined ones included) is COMMIT or END:
// sent, it may have made a transaction final before any answer arrives.
bool mayCommit(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);
// The same for COMMIT PREPARED, which makes a prepared transaction final
// whatever the session's own.
bool commitsPrepared(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);
// True when a statement of the text is PREPARE TRANSACTION: once the server
// has prepared it, the transaction outlives the session, and closing the
// connection no longer rolls it back.
bool preparesTransaction(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);

// True when a statement of the text (joined ones included) may change the
// role the session's statements run as: SET or RESET of ROLE or SESSION
// AUTHORIZATION (also by its setting's name, session_authorization), RESET
// ALL, DISCARD ALL, or a call of set_config, whose setting is a value this
// reading does not follow.
bool changesRole(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);
// The same for the changes that end with their transaction: SET LOCAL of
// ROLE or SESSION AUTHORIZATION, or a call of set_config.
bool changesRoleForTransaction(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);

// True when the text calls set_config (outside function bodies), whose
// setting and whose moment this reading does not follow.
bool callsSetConfig(QByteArrayView sql, sql::PlainStrings strings = sql::PlainStrings::Standard);

// Command tags of statements that may end the transaction open (COMMIT,
// also of END and COMMIT AND CHAIN; ROLLBACK, also of ABORT and of ROLLBACK
// TO SAVEPOINT; PREPARE TRANSACTION). A BEGIN later in a text begins none:
// the statements before it become part of its transaction.
bool tagEndsTransaction(QByteArrayView tag);

} // namespace tellmora::statement
