/*
 * Lists the monitoring queries offered. Each MonitoringQuery carries a group number, an id, a
 * title, a description and a function that builds its SQL for a given server version. buildTable
 * creates the list, and monitoringQueries keeps it in a function-local static, so every caller
 * shares one vector. Most builders ignore the version. The ones for checkpoints, WAL, I/O and top
 * statements branch on it, and where a server lacks the view they return a one-column "message"
 * query, so the caller still gets a table instead of an error.
 */
#include "catalog/Monitoring.h"

namespace tellmora::catalog {

namespace {

// Lists every backend except the one running this query. Booleans sort false first, so client
// backends come before background processes and busy sessions before idle ones, each group
// starting with the oldest query_start.
QByteArray sessionsSql(int)
{
    return QByteArrayLiteral(
        "SELECT pid, usename AS user, datname AS database, application_name, client_addr, state, "
        "wait_event_type, wait_event, backend_start, xact_start, query_start, now() - query_start "
        "AS running_for, backend_type, query FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "ORDER BY backend_type <> 'client backend', state = 'idle', query_start");
}

// The LEFT JOIN keeps locks whose pid has no row in pg_stat_activity. IS DISTINCT FROM keeps rows
// with a NULL pid, which "<>" would drop. Ordering by granted puts false, the awaited locks,
// first.
QByteArray locksSql(int)
{
    return QByteArrayLiteral(
        "SELECT l.pid, a.usename AS user, a.datname AS database, l.locktype, l.mode, l.granted, "
        "l.relation::regclass AS relation, l.transactionid, l.virtualxid, pg_blocking_pids(l.pid) "
        "AS blocked_by, now() - a.query_start AS running_for, a.query FROM pg_locks l LEFT JOIN "
        "pg_stat_activity a ON a.pid = l.pid WHERE l.pid IS DISTINCT FROM pg_backend_pid() ORDER "
        "BY l.granted, l.pid");
}

// Only sessions with at least one blocker appear; pg_blocking_pids gives the array of pids holding
// each one back, oldest waiting query first.
QByteArray blockingSql(int)
{
    return QByteArrayLiteral(
        "SELECT a.pid, a.usename AS user, a.datname AS database, pg_blocking_pids(a.pid) AS "
        "blocked_by, now() - a.query_start AS waiting_for, a.wait_event_type, a.wait_event, "
        "a.query FROM pg_stat_activity a WHERE cardinality(pg_blocking_pids(a.pid)) > 0 ORDER BY "
        "a.query_start");
}

// least() ignores a NULL argument, so a session with no open transaction still qualifies by its
// query_start alone. For example, a query started 90 seconds ago passes the one-minute test.
QByteArray longRunningSql(int)
{
    return QByteArrayLiteral(
        "SELECT pid, usename AS user, datname AS database, state, now() - query_start AS "
        "running_for, now() - xact_start AS in_transaction_for, wait_event_type, wait_event, query "
        "FROM pg_stat_activity WHERE state <> 'idle' AND pid <> pg_backend_pid() AND "
        "least(query_start, xact_start) < now() - interval '1 minute' ORDER BY least(query_start, "
        "xact_start)");
}

// Returns a single row. Uptime is cut to whole seconds, and connections counts client backends
// only, shown next to max_connections.
QByteArray overviewSql(int)
{
    return QByteArrayLiteral(
        "SELECT version() AS version, pg_postmaster_start_time() AS started, date_trunc('second', "
        "now() - pg_postmaster_start_time()) AS uptime, pg_is_in_recovery() AS standby, "
        "current_setting('server_encoding') AS encoding, (SELECT count(*) FROM pg_stat_activity "
        "WHERE backend_type = 'client backend') AS connections, "
        "current_setting('max_connections')::int AS max_connections");
}

// Leaves out settings whose source is 'default' or 'override', sorted by name.
QByteArray settingsSql(int)
{
    return QByteArrayLiteral(
        "SELECT name, setting, unit, source, short_desc AS description FROM pg_settings WHERE "
        "source NOT IN ('default', 'override') ORDER BY name");
}

// A size is asked for only where the user has CONNECT; for other databases bytes is NULL and NULLS
// LAST puts them at the end. The pretty text turns "512 bytes" into "512 B", while the raw bytes
// column is kept for numeric sorting.
QByteArray databaseSizesSql(int)
{
    return QByteArrayLiteral(
        "SELECT d.datname AS database, replace(pg_size_pretty(s.bytes), ' bytes', ' B') AS size, "
        "s.bytes FROM pg_database d CROSS JOIN LATERAL (SELECT CASE WHEN "
        "has_database_privilege(d.oid, 'CONNECT') THEN pg_database_size(d.oid) END AS bytes) s "
        "ORDER BY s.bytes DESC NULLS LAST");
}

// reltuples is -1 for a table never vacuumed or analysed (from PostgreSQL 14
// on): its row count is unknown, so NULL, which still sorts as a number.
QByteArray largestTablesSql(int)
{
    // Covers ordinary tables and materialized views outside the system and toast schemas: the 100
    // largest by total size, which includes their indexes and toast data.
    return QByteArrayLiteral(
        "SELECT n.nspname AS schema, c.relname AS table, "
        "replace(pg_size_pretty(pg_total_relation_size(c.oid)), ' bytes', ' B') AS total, "
        "replace(pg_size_pretty(pg_relation_size(c.oid)), ' bytes', ' B') AS data, "
        "replace(pg_size_pretty(pg_indexes_size(c.oid)), ' bytes', ' B') AS indexes, "
        "CASE WHEN c.reltuples >= 0 THEN c.reltuples::bigint END AS estimated_rows FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'm') AND "
        "n.nspname NOT IN ('pg_catalog', "
        "'information_schema') AND n.nspname !~ '^pg_toast' ORDER BY "
        "pg_total_relation_size(c.oid) DESC LIMIT 100");
}

// nullif turns a zero denominator into NULL, so a database with no block reads shows NULL rather
// than failing on division by zero. For example, 990 hits and 10 reads give 99.00. The datname
// filter drops the row pg_stat_database keeps for shared objects.
QByteArray cacheHitSql(int)
{
    return QByteArrayLiteral(
        "SELECT datname AS database, blks_hit, blks_read, round(100.0 * blks_hit / "
        "nullif(blks_hit + blks_read, 0), 2) AS hit_percent FROM pg_stat_database WHERE datname "
        "IS NOT NULL ORDER BY datname");
}

// Sorting by ascending scans puts never-used indexes first, the largest first among equal counts,
// with at most 100 rows.
QByteArray indexUsageSql(int)
{
    return QByteArrayLiteral(
        "SELECT schemaname AS schema, relname AS table, indexrelname AS index, idx_scan AS scans, "
        "replace(pg_size_pretty(pg_relation_size(indexrelid)), ' bytes', ' B') AS size FROM "
        "pg_stat_user_indexes ORDER BY idx_scan, pg_relation_size(indexrelid) DESC LIMIT 100");
}

// For example, 75 live and 25 dead rows give a dead_percent of 25.0, while an empty table gets
// NULL through nullif. Tables are sorted by dead rows, at most 100 of them.
QByteArray vacuumSql(int)
{
    return QByteArrayLiteral(
        "SELECT schemaname AS schema, relname AS table, n_live_tup AS live_rows, n_dead_tup AS "
        "dead_rows, round(100.0 * n_dead_tup / nullif(n_live_tup + n_dead_tup, 0), 1) AS "
        "dead_percent, last_vacuum, last_autovacuum, last_analyze, last_autoanalyze FROM "
        "pg_stat_user_tables ORDER BY n_dead_tup DESC LIMIT 100");
}

// One row per vacuum in progress. The LEFT JOIN keeps it even when no activity row matches its
// pid, and running_for is then NULL.
QByteArray vacuumProgressSql(int)
{
    return QByteArrayLiteral(
        "SELECT p.pid, p.datname AS database, p.relid::regclass AS table, p.phase, "
        "p.heap_blks_total, p.heap_blks_scanned, p.heap_blks_vacuumed, now() - a.xact_start AS "
        "running_for FROM pg_stat_progress_vacuum p LEFT JOIN pg_stat_activity a ON a.pid = "
        "p.pid");
}

// One row per WAL sender, so the result is empty on a server with no connected standbys.
QByteArray replicationSql(int)
{
    return QByteArrayLiteral(
        "SELECT pid, usename AS user, application_name, client_addr, state, sync_state, sent_lsn, "
        "write_lsn, flush_lsn, replay_lsn, write_lag, flush_lag, replay_lag FROM "
        "pg_stat_replication ORDER BY application_name");
}

// pg_current_wal_lsn raises an error during recovery, so on a standby retained_wal is NULL instead
// of the whole query failing. On a primary it is the WAL between the current position and the
// slot's restart_lsn.
QByteArray replicationSlotsSql(int)
{
    return QByteArrayLiteral(
        "SELECT slot_name, plugin, slot_type, database, active, restart_lsn, CASE WHEN NOT "
        "pg_is_in_recovery() THEN replace(pg_size_pretty(pg_wal_lsn_diff(pg_current_wal_lsn(), "
        "restart_lsn)), ' bytes', ' B') END AS retained_wal FROM pg_replication_slots ORDER BY "
        "slot_name");
}

// PostgreSQL 17 moved the checkpoint counters out of pg_stat_bgwriter.
QByteArray checkpointsSql(int serverVersion)
{
    // Newer servers get every column of pg_stat_checkpointer and older ones the named counters of
    // pg_stat_bgwriter, so the column set differs by server.
    if (serverVersion >= 170000)
        return QByteArrayLiteral("SELECT * FROM pg_stat_checkpointer");
    return QByteArrayLiteral(
        "SELECT checkpoints_timed, checkpoints_req, checkpoint_write_time, checkpoint_sync_time, "
        "buffers_checkpoint, buffers_clean, buffers_backend, stats_reset FROM pg_stat_bgwriter");
}

QByteArray walSql(int serverVersion)
{
    // Older servers get a single row naming the version needed, instead of a query on a view they
    // do not have.
    if (serverVersion >= 140000)
        return QByteArrayLiteral("SELECT * FROM pg_stat_wal");
    return QByteArrayLiteral("SELECT 'Requires PostgreSQL 14 or later' AS message");
}

QByteArray ioSql(int serverVersion)
{
    // Keeps only I/O rows with some read, write or extend activity, ordered by backend type,
    // object and context.
    if (serverVersion >= 160000)
        return QByteArrayLiteral("SELECT * FROM pg_stat_io WHERE reads > 0 OR writes > 0 OR "
                                 "extends > 0 ORDER BY backend_type, object, context");
    return QByteArrayLiteral("SELECT 'Requires PostgreSQL 16 or later' AS message");
}

// The *_exec_time columns of pg_stat_statements arrived with PostgreSQL 13.
// The view exists only in a database that created the extension, and it
// answers only when the server preloaded the library. A statement naming a
// missing view fails as a whole, so a DO block looks first and opens a cursor
// on the statistics or on a message saying what is missing, and the second
// statement reads that cursor: a missing piece is one message row, as a too
// old server is. The view is named in the extension's own schema, which need
// not be on the search path.
QByteArray topStatementsSql(int serverVersion)
{
    // On an older server the version message takes the place of the statistics.
    if (serverVersion < 130000)
        return QByteArrayLiteral("SELECT 'Requires PostgreSQL 13 or later' AS message");
    return QByteArrayLiteral(
        "DO $$DECLARE top refcursor := 'top_statements'; home name; BEGIN SELECT n.nspname INTO home "
        "FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
        "WHERE e.extname = 'pg_stat_statements'; IF NOT FOUND THEN OPEN top FOR SELECT 'Requires "
        "the pg_stat_statements extension: CREATE EXTENSION pg_stat_statements in this database, "
        "and pg_stat_statements in the server''s shared_preload_libraries' AS message; RETURN; "
        "END IF; BEGIN EXECUTE format('SELECT FROM %I.pg_stat_statements(false) LIMIT 1', home); "
        "EXCEPTION WHEN object_not_in_prerequisite_state THEN OPEN top FOR SELECT 'Requires "
        "pg_stat_statements in the server''s shared_preload_libraries, then a server restart' AS "
        "message; RETURN; END; OPEN top FOR EXECUTE format('"
        "SELECT round(total_exec_time::numeric, 1) AS total_ms, calls, "
        "round(mean_exec_time::numeric, 2) AS mean_ms, rows, round(100.0 * shared_blks_hit / "
        "nullif(shared_blks_hit + shared_blks_read, 0), 1) AS hit_percent, query FROM "
        "%I.pg_stat_statements ORDER BY total_exec_time DESC LIMIT 50', home); END$$; "
        "FETCH ALL FROM top_statements");
}

// Builds 18 entries in the order listed: group 0 holds the four activity queries, from sessions to
// long-running, and group 1 the other fourteen. entry converts the Latin-1 strings and takes the
// SQL builder as a plain function pointer.
std::vector<MonitoringQuery> buildTable()
{
    const auto entry = [](int group, const char *id, const char *title, const char *description,
                          QByteArray (*sql)(int)) {
        return MonitoringQuery{group, QString::fromLatin1(id), QString::fromLatin1(title),
                               QString::fromLatin1(description), sql};
    };
    return {
        entry(0, "sessions", "Sessions", "All server processes and what they are doing",
              sessionsSql),
        entry(0, "locks", "Locks", "Held and awaited locks, waiting ones first", locksSql),
        entry(0, "blocking", "Blocked Sessions", "Sessions waiting for a lock and who holds it",
              blockingSql),
        entry(0, "long-running", "Long-Running Queries",
              "Queries and transactions active for over a minute", longRunningSql),
        entry(1, "overview", "Server Overview", "Version, uptime and connections", overviewSql),
        entry(1, "settings", "Changed Settings", "Settings that differ from the built-in defaults",
              settingsSql),
        entry(1, "database-sizes", "Database Sizes", "Size of each database", databaseSizesSql),
        entry(1, "largest-tables", "Largest Tables",
              "Tables and materialized views by total size, in this database", largestTablesSql),
        entry(1, "cache-hit", "Cache Hit Ratio", "Share of block reads served from shared buffers",
              cacheHitSql),
        entry(1, "index-usage", "Index Usage", "Least used indexes first, in this database",
              indexUsageSql),
        entry(1, "vacuum", "Vacuum Status",
              "Dead rows and last (auto)vacuum and analyze, in this database", vacuumSql),
        entry(1, "vacuum-progress", "Vacuum Progress", "Vacuums running now", vacuumProgressSql),
        entry(1, "replication", "Replication", "Connected standbys and their lag", replicationSql),
        entry(1, "replication-slots", "Replication Slots", "Slots and the WAL they retain",
              replicationSlotsSql),
        entry(1, "checkpoints", "Checkpoints", "Checkpointer statistics", checkpointsSql),
        entry(1, "wal", "WAL Statistics", "WAL generation since the last statistics reset",
              walSql),
        entry(1, "io", "I/O Statistics", "Reads and writes by backend type and context", ioSql),
        entry(1, "top-statements", "Top Statements",
              "Most expensive statements; needs the pg_stat_statements extension",
              topStatementsSql),
    };
}

} // namespace

// The static is built on the first call, once even with concurrent callers, and the returned
// reference stays valid for the rest of the program.
const std::vector<MonitoringQuery> &monitoringQueries()
{
    static const std::vector<MonitoringQuery> table = buildTable();
    return table;
}

} // namespace tellmora::catalog
