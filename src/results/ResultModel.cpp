#include "results/ResultModel.h"

#include <QCollator>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QRegularExpression>

#include <QThread>

#if defined(TELLMORA_ICU_COLLATION)
#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/ustring.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

namespace tellmora {

namespace {

constexpr int DisplayLimit = 500;
// Enough UTF-8 for more than DisplayLimit UTF-16 units, whatever the characters.
constexpr qsizetype DisplayBytes = 4 * DisplayLimit + 4;
constexpr int ToolTipBytes = 2000;

bool isNumericOid(Oid type)
{
    switch (type) {
    case 20: case 21: case 23: case 26: case 700: case 701: case 790: case 1700:
        return true;
    default:
        return false;
    }
}

// Sizes as the server's pg_size_pretty writes them; built once per process.
const QRegularExpression &sizePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^(-?\\d+(?:\\.\\d+)?) (B|bytes|kB|MB|GB|TB|PB)$"));
    return pattern;
}

const QStringList &sizeUnits()
{
    static const QStringList units{QStringLiteral("B"), QStringLiteral("kB"), QStringLiteral("MB"),
                                   QStringLiteral("GB"), QStringLiteral("TB"), QStringLiteral("PB")};
    return units;
}

std::optional<double> parseNumber(QByteArrayView bytes)
{
    double value = 0;
    const char *end = bytes.data() + bytes.size();
    const auto [ptr, ec] = std::from_chars(bytes.data(), end, value);
    if (ec == std::errc() && ptr == end && !bytes.isEmpty())
        return value;
    if (ec == std::errc::result_out_of_range && ptr == end)
        return bytes.startsWith('-') ? -HUGE_VAL : HUGE_VAL;
    bool ok = false;
    value = QString::fromUtf8(bytes).toDouble(&ok);
    if (ok)
        return value;
    return std::nullopt;
}

// "-?digits[.digits]", the way integers and numeric values come from the server.
bool isPlainDecimal(QByteArrayView t)
{
    qsizetype i = t.startsWith('-') ? 1 : 0;
    const qsizetype digitsStart = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i;
    if (i == digitsStart)
        return false;
    if (i < t.size() && t[i] == '.') {
        const qsizetype fraction = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        if (i == fraction)
            return false;
    }
    return i == t.size();
}

// Exact three-way comparison of two plain decimals.
int compareDecimal(QByteArrayView a, QByteArrayView b)
{
    struct Parts
    {
        bool negative;
        QByteArrayView integer;
        QByteArrayView fraction;
    };
    auto split = [](QByteArrayView t) {
        Parts p{t.startsWith('-'), {}, {}};
        if (p.negative)
            t = t.sliced(1);
        const qsizetype dot = t.indexOf('.');
        QByteArrayView integer = dot < 0 ? t : t.first(dot);
        QByteArrayView fraction = dot < 0 ? QByteArrayView() : t.sliced(dot + 1);
        while (!integer.isEmpty() && integer.front() == '0')
            integer = integer.sliced(1);
        while (!fraction.isEmpty() && fraction.back() == '0')
            fraction.chop(1);
        p.integer = integer;
        p.fraction = fraction;
        if (integer.isEmpty() && fraction.isEmpty())
            p.negative = false; // -0 is 0
        return p;
    };
    const Parts x = split(a);
    const Parts y = split(b);
    if (x.negative != y.negative)
        return x.negative ? -1 : 1;
    int magnitude = 0;
    if (x.integer.size() != y.integer.size())
        magnitude = x.integer.size() < y.integer.size() ? -1 : 1;
    else if (const int c = x.integer.compare(y.integer); c != 0)
        magnitude = c < 0 ? -1 : 1;
    else if (const int f = x.fraction.compare(y.fraction); f != 0)
        magnitude = f < 0 ? -1 : 1;
    return x.negative ? -magnitude : magnitude;
}

// Large sorts use several threads: each sorts one slice stably, then the
// slices merge in order, which keeps the whole sort stable.
int sortThreads(int rows)
{
    return rows < 100000 ? 1 : std::clamp(QThread::idealThreadCount(), 1, 8);
}

template <typename Task>
void inParallel(int threads, int n, const Task &task)
{
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
        workers.emplace_back([&task, t, threads, n] { task(qint64(n) * t / threads, qint64(n) * (t + 1) / threads); });
    task(0, qint64(n) / threads);
    for (std::thread &w : workers)
        w.join();
}

// The same for a total order (no two elements equal), where a plain sort is stable.
template <typename T, typename Less>
void parallelSort(std::vector<T> &items, const Less &less)
{
    const int n = int(items.size());
    const int threads = sortThreads(n);
    inParallel(threads, n, [&](qint64 begin, qint64 end) { std::sort(items.begin() + begin, items.begin() + end, less); });
    for (int width = 1; width < threads; width *= 2) {
        std::vector<std::thread> merges;
        for (int t = 0; t + width < threads; t += 2 * width) {
            const auto begin = items.begin() + qint64(n) * t / threads;
            const auto middle = items.begin() + qint64(n) * (t + width) / threads;
            const auto end = items.begin() + qint64(n) * std::min(t + 2 * width, threads) / threads;
            merges.emplace_back([=, &less] { std::inplace_merge(begin, middle, end, less); });
        }
        for (std::thread &m : merges)
            m.join();
    }
}

template <typename Less>
void parallelStableSort(std::vector<int> &order, const Less &less)
{
    const int n = int(order.size());
    const int threads = sortThreads(n);
    inParallel(threads, n, [&](qint64 begin, qint64 end) {
        std::stable_sort(order.begin() + begin, order.begin() + end, less);
    });
    for (int width = 1; width < threads; width *= 2)
        for (int t = 0; t + width < threads; t += 2 * width) {
            const auto begin = order.begin() + qint64(n) * t / threads;
            const auto middle = order.begin() + qint64(n) * (t + width) / threads;
            const auto end = order.begin() + qint64(n) * std::min(t + 2 * width, threads) / threads;
            std::inplace_merge(begin, middle, end, less);
        }
}

// The locale whose collation orders text. The C locale collates by code
// point and ignores numeric mode and case; English collation stands in for it.
QLocale textLocale()
{
    return QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale();
}

#if defined(TELLMORA_ICU_COLLATION)
// QCollator collates with ICU on this platform; the text sort uses the same
// collator (the locale's, normalisation on, secondary strength for case
// insensitivity, numeric mode, punctuation not ignored) on the stored UTF-8
// bytes. Each row's full sort key is made once; keys then compare as bytes,
// which orders them as the collator's own comparison would.
class TextCollation
{
public:
    explicit TextCollation(const QLocale &locale)
    {
        UErrorCode status = U_ZERO_ERROR;
        collator = ucol_open(locale.bcp47Name().replace(QLatin1Char('-'), QLatin1Char('_')).toLatin1().constData(),
                             &status);
        if (U_FAILURE(status)) {
            collator = nullptr;
            return;
        }
        ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
        ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_SECONDARY, &status);
        ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setAttribute(collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
        if (U_FAILURE(status)) {
            ucol_close(collator);
            collator = nullptr;
        }
    }
    ~TextCollation()
    {
        if (collator)
            ucol_close(collator);
    }
    TextCollation(const TextCollation &) = delete;
    TextCollation &operator=(const TextCollation &) = delete;

    bool isValid() const { return collator != nullptr; }

    // Buffers one thread reuses from key to key.
    struct Scratch
    {
        std::vector<UChar> text;
        std::vector<uint8_t> key = std::vector<uint8_t>(128);
    };

    // The first 16 bytes of the text's sort key as two numbers, zero-padded
    // (a key that ends sooner sorts first), and how many of them the key has.
    int head(QByteArrayView text, quint64 *first, quint64 *second) const
    {
        UCharIterator it;
        uiter_setUTF8(&it, text.data(), int32_t(text.size()));
        uint32_t state[2] = {0, 0};
        uint8_t key[16] = {};
        UErrorCode status = U_ZERO_ERROR;
        const int length = ucol_nextSortKeyPart(collator, &it, state, key, 16, &status);
        *first = *second = 0;
        for (int b = 0; b < 8; ++b)
            *first = *first << 8 | key[b];
        for (int b = 8; b < 16; ++b)
            *second = *second << 8 | key[b];
        return length;
    }

    // Appends the text's sort key, closing zero byte included, to out.
    void appendKey(QByteArrayView bytes, Scratch &scratch, std::vector<uint8_t> &out) const
    {
        // Ill-formed UTF-8 reads as U+FFFD, as in the collator's own UTF-8 comparison.
        if (scratch.text.size() < size_t(bytes.size()) + 1)
            scratch.text.resize(size_t(bytes.size()) + 1);
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8WithSub(scratch.text.data(), int32_t(scratch.text.size()), &length, bytes.data(),
                             int32_t(bytes.size()), 0xfffd, nullptr, &status);
        int32_t size = ucol_getSortKey(collator, scratch.text.data(), length, scratch.key.data(),
                                       int32_t(scratch.key.size()));
        if (size > int32_t(scratch.key.size())) {
            scratch.key.resize(size_t(size));
            size = ucol_getSortKey(collator, scratch.text.data(), length, scratch.key.data(), size);
        }
        out.insert(out.end(), scratch.key.data(), scratch.key.data() + size);
    }

private:
    UCollator *collator = nullptr; // const use only, so threads share it
};

// Orders the rows by the column's text through their full sort keys, ties
// in fetched order: a total order, so a plain sort keeps it stable.
void sortByFullKeys(const TextCollation &collation, const pg::RowStore &rows, int column, bool ascending,
                    std::vector<int> &span)
{
    struct Key
    {
        quint64 head;         // 16 key bytes past the start every key shares, zero-padded
        quint64 head2;
        const uint8_t *tail;  // the bytes after the head
        int tailLength;
        int row;
    };
    std::vector<Key> keys;
    keys.reserve(span.size());
    for (const int r : span)
        keys.push_back({0, 0, nullptr, 0, r});
    const int k = int(keys.size());
    // Each slice of rows makes its keys into a buffer of its own, holding the
    // key's start offset in `head` and its length in `tailLength` meanwhile.
    const int threads = sortThreads(k);
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(threads));
    inParallel(threads, k, [&](qint64 begin, qint64 end) {
        int slice = 0;
        while (qint64(k) * slice / threads != begin)
            ++slice;
        std::vector<uint8_t> &buffer = buffers[size_t(slice)];
        buffer.reserve(size_t(end - begin) * 40);
        TextCollation::Scratch scratch;
        for (qint64 i = begin; i < end; ++i) {
            Key &key = keys[size_t(i)];
            key.head = buffer.size();
            collation.appendKey(rows.value(key.row, column), scratch, buffer);
            key.tailLength = int(buffer.size() - key.head);
        }
        for (qint64 i = begin; i < end; ++i)
            keys[size_t(i)].tail = buffer.data() + keys[size_t(i)].head;
    });

    // Codes, paths and addresses of one form share a long start; the head is
    // taken past it, so that most comparisons end on the head.
    int shared = k > 0 ? keys[0].tailLength : 0;
    for (int i = 1; i < k && shared > 0; ++i) {
        const uint8_t *a = keys[0].tail;
        const uint8_t *b = keys[size_t(i)].tail;
        const int limit = std::min(shared, keys[size_t(i)].tailLength);
        int same = 0;
        while (same < limit && a[same] == b[same])
            ++same;
        shared = same;
    }
    inParallel(threads, k, [&](qint64 begin, qint64 end) {
        for (qint64 i = begin; i < end; ++i) {
            Key &key = keys[size_t(i)];
            const int length = key.tailLength - shared;
            quint64 head[2] = {0, 0};
            for (int b = 0; b < 16; ++b)
                head[b / 8] = head[b / 8] << 8 | (b < length ? key.tail[shared + b] : 0);
            key.head = head[0];
            key.head2 = head[1];
            key.tail += shared + std::min(length, 16);
            key.tailLength = std::max(length - 16, 0);
        }
    });

    // Keys end in a zero byte found nowhere else in them, so no key is the
    // start of another, and equal heads with a key ending inside mean equal keys.
    parallelSort(keys, [ascending](const Key &a, const Key &b) {
        if (a.head != b.head)
            return ascending ? a.head < b.head : a.head > b.head;
        if (a.head2 != b.head2)
            return ascending ? a.head2 < b.head2 : a.head2 > b.head2;
        int c = std::memcmp(a.tail, b.tail, size_t(std::min(a.tailLength, b.tailLength)));
        if (c == 0)
            c = a.tailLength - b.tailLength;
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        return a.row < b.row;
    });
    for (int i = 0; i < k; ++i)
        span[size_t(i)] = keys[size_t(i)].row;
}

// Orders the rows that are not NULL by the column's text, ties in fetched
// order, then the NULL rows. Rows first sort by the start of their sort
// keys, which is cheap to make; only rows whose starts are equal get their
// full keys, and values that share a long start (codes, paths, addresses of
// one domain) all do.
void sortByKeys(const TextCollation &collation, const pg::RowStore &rows, int column, const std::vector<bool> &nulls,
                bool ascending, std::vector<int> &order)
{
    struct Head
    {
        quint64 head;
        quint64 head2;
        int length; // key bytes in the head; below 16, the whole key
        int row;
    };
    const int n = int(nulls.size());
    std::vector<int> nullRows;
    std::vector<Head> heads;
    heads.reserve(size_t(n));
    for (int r = 0; r < n; ++r) {
        if (nulls[size_t(r)])
            nullRows.push_back(r);
        else
            heads.push_back({0, 0, 0, r});
    }
    const int k = int(heads.size());
    inParallel(sortThreads(k), k, [&](qint64 begin, qint64 end) {
        for (qint64 i = begin; i < end; ++i) {
            Head &h = heads[size_t(i)];
            h.length = collation.head(rows.value(h.row, column), &h.head, &h.head2);
        }
    });
    parallelSort(heads, [ascending](const Head &a, const Head &b) {
        if (a.head != b.head)
            return ascending ? a.head < b.head : a.head > b.head;
        if (a.head2 != b.head2)
            return ascending ? a.head2 < b.head2 : a.head2 > b.head2;
        return a.row < b.row;
    });
    // Equal heads of keys that go on: the rest of the keys decides.
    std::vector<int> span;
    for (int i = 0; i < k;) {
        int j = i + 1;
        while (j < k && heads[size_t(j)].head == heads[size_t(i)].head
               && heads[size_t(j)].head2 == heads[size_t(i)].head2)
            ++j;
        if (j - i > 1 && heads[size_t(i)].length >= 16) {
            span.clear();
            for (int m = i; m < j; ++m)
                span.push_back(heads[size_t(m)].row);
            sortByFullKeys(collation, rows, column, ascending, span);
            for (int m = i; m < j; ++m)
                heads[size_t(m)].row = span[size_t(m - i)];
        }
        i = j;
    }
    for (int i = 0; i < k; ++i)
        order[size_t(i)] = heads[size_t(i)].row;
    std::copy(nullRows.begin(), nullRows.end(), order.begin() + k);
}
#endif

QString cutDisplay(QString text)
{
    if (text.size() > DisplayLimit) {
        qsizetype keep = DisplayLimit;
        if (text.at(keep - 1).isHighSurrogate())
            --keep; // never leave half a surrogate pair
        text.truncate(keep);
        text += QChar(0x2026);
    }
    text.replace(QLatin1Char('\n'), QChar(0x21B5));
    return text;
}

} // namespace

ResultModel::ResultModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

int ResultModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_fetched + int(m_newRows.size());
}

int ResultModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.columns.size());
}

ResultModel::Cell ResultModel::value(int row, int column) const
{
    if (row < m_fetched) {
        const int f = fetchedRow(row);
        const auto edit = m_edits.find({f, column});
        if (edit != m_edits.end())
            return edit->second;
        if (m_rows.isNull(f, column))
            return std::nullopt;
        return m_rows.value(f, column).toByteArray();
    }
    const std::optional<Cell> &cell = m_newRows[size_t(row - m_fetched)][size_t(column)];
    return cell ? *cell : std::nullopt;
}

bool ResultModel::isEdited(int row, int column) const
{
    if (row < m_fetched)
        return m_edits.count({fetchedRow(row), column}) > 0;
    return m_newRows[size_t(row - m_fetched)][size_t(column)].has_value();
}

QVariant ResultModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    const int row = index.row();
    const int column = index.column();
    const bool fetched = row < m_fetched;
    const bool notSet = !fetched && !m_newRows[size_t(row - m_fetched)][size_t(column)].has_value();

    // The shown bytes without copying them; a view asks for many roles per cell.
    auto shown = [&]() -> std::optional<QByteArrayView> {
        if (!fetched) {
            const std::optional<Cell> &cell = m_newRows[size_t(row - m_fetched)][size_t(column)];
            if (!cell || !*cell)
                return std::nullopt;
            return QByteArrayView(**cell);
        }
        const int f = fetchedRow(row);
        if (!m_edits.empty()) {
            const auto edit = m_edits.find({f, column});
            if (edit != m_edits.end())
                return edit->second ? std::optional<QByteArrayView>(QByteArrayView(*edit->second)) : std::nullopt;
        }
        if (m_rows.isNull(f, column))
            return std::nullopt;
        return m_rows.value(f, column);
    };

    switch (role) {
    case Qt::DisplayRole: {
        if (notSet)
            return QStringLiteral("DEFAULT");
        const auto bytes = shown();
        if (!bytes)
            return QStringLiteral("NULL");
        // Only the bytes that can be shown are decoded: a cell may hold hundreds of megabytes.
        return cutDisplay(QString::fromUtf8(bytes->first(std::min<qsizetype>(bytes->size(), DisplayBytes))));
    }
    case Qt::EditRole: {
        const auto bytes = shown();
        return bytes ? QString::fromUtf8(*bytes) : QString();
    }
    case Qt::ToolTipRole: {
        const auto bytes = shown();
        if (!bytes)
            return {};
        QString tip = QString::fromUtf8(bytes->first(std::min<qsizetype>(bytes->size(), ToolTipBytes)));
        if (fetched && notUtf8(fetchedRow(row), column))
            tip += QStringLiteral("\n\n") + notUtf8Reason();
        return tip;
    }
    case Qt::FontRole: {
        // Only cells that differ get a font: a font per cell costs the view a
        // font lookup for every cell it paints or measures.
        const bool italic = !shown();
        const bool struck = fetched && !m_deletedRows.empty() && m_deletedRows.count(fetchedRow(row));
        if (!italic && !struck)
            return {};
        QFont font;
        font.setItalic(italic);
        font.setStrikeOut(struck);
        return font;
    }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(
            (size_t(column) < m_numericColumns.size() && m_numericColumns[size_t(column)] ? Qt::AlignRight
                                                                                          : Qt::AlignLeft)
            | Qt::AlignVCenter));
    case Qt::BackgroundRole: {
        const bool deleted = fetched && !m_deletedRows.empty() && m_deletedRows.count(fetchedRow(row));
        const bool edited = fetched && !deleted && !m_edits.empty() && m_edits.count({fetchedRow(row), column});
        if (fetched && !deleted && !edited)
            return {};
        const bool dark = QGuiApplication::palette().color(QPalette::Base).lightness() < 128;
        if (deleted)
            return QColor(dark ? "#6e2828" : "#ffd7d7");
        if (edited)
            return QColor(dark ? "#6e5f1e" : "#fff3be");
        return QColor(dark ? "#285a32" : "#d7f5d7");
    }
    case Qt::ForegroundRole:
        if (!shown())
            return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
        return {};
    default:
        return {};
    }
}

bool ResultModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    // A null variant stands for NULL, and so does a variant holding a null
    // string (what data() gives an editor for NULL): Qt 6 does not count that
    // variant as null.
    const bool null = value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isNull());
    setValue(index.row(), index.column(), null ? Cell() : Cell(value.toString().toUtf8()));
    return true;
}

QVariant ResultModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal) {
        if (section < 0 || size_t(section) >= m_rows.columns.size())
            return {};
        return m_rows.columns[size_t(section)].name;
    }
    if (section < 0 || section >= rowCount())
        return {};
    return section < m_fetched ? QVariant(section + 1) : QVariant(QStringLiteral("*"));
}

Qt::ItemFlags ResultModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags base = QAbstractTableModel::flags(index);
    if (!index.isValid() || !editable())
        return base;
    const size_t column = size_t(index.column());
    if (column >= m_editTarget.columnNames.size() || m_editTarget.columnNames[column].isEmpty())
        return base;
    if (column < m_editTarget.readOnly.size() && m_editTarget.readOnly[column])
        return base;
    if (index.row() < m_fetched && m_deletedRows.count(fetchedRow(index.row())))
        return base;
    if (index.row() < m_fetched && notUtf8(fetchedRow(index.row()), index.column()))
        return base;
    return base | Qt::ItemIsEditable;
}

QString ResultModel::notUtf8Reason()
{
    return tr("These bytes are not valid UTF-8 (the \uFFFD stand for them), so the cell is read-only: an edit "
              "would replace them.");
}

bool ResultModel::notUtf8(int fetchedRow, int column) const
{
    // A SQL_ASCII database's values are passed on as stored, whatever their
    // encoding. Large values are checked once; small ones cost less to check
    // than to look up.
    constexpr qsizetype checkedAlways = 4096;
    if (m_rows.isNull(fetchedRow, column))
        return false;
    const QByteArrayView bytes = m_rows.value(fetchedRow, column);
    if (bytes.size() <= checkedAlways)
        return !bytes.isValidUtf8();
    const auto known = m_notUtf8.find({fetchedRow, column});
    if (known != m_notUtf8.end())
        return known->second;
    const bool invalid = !bytes.isValidUtf8();
    m_notUtf8.emplace(std::make_pair(fetchedRow, column), invalid);
    return invalid;
}

void ResultModel::clear()
{
    beginResetModel();
    m_rows.clear();
    m_numericColumns.clear();
    m_editTarget = {};
    m_notUtf8.clear();
    m_edits.clear();
    m_deletedRows.clear();
    m_newRows.clear();
    m_order.clear();
    m_fetched = 0;
    endResetModel();
    emit changesChanged();
    emit editTargetChanged();
}

void ResultModel::append(const pg::Result &result)
{
    appendDeferred(result);
    announceRows();
}

void ResultModel::appendDeferred(const pg::Result &result)
{
    if (result.columnCount() == 0)
        return;
    if (m_rows.columns.empty()) {
        beginResetModel();
        m_rows.append(result);
        m_fetched = m_rows.rowCount;
        m_numericColumns.clear();
        for (const pg::RowStore::Column &column : m_rows.columns)
            m_numericColumns.push_back(isNumericOid(column.type));
        endResetModel();
        applySort();
        return;
    }
    if (result.rowCount() == 0 || size_t(result.columnCount()) != m_rows.columns.size())
        return;
    m_rows.append(result);
}

bool ResultModel::announceRows()
{
    const int n = m_fetched;
    const int total = m_rows.rowCount;
    if (total == n)
        return false;
    beginInsertRows({}, n, total - 1);
    m_fetched = total;
    if (!m_order.empty())
        for (int r = n; r < total; ++r)
            m_order.push_back(r);
    endInsertRows();
    applySort();
    return true;
}

void ResultModel::sort(int column, Qt::SortOrder order)
{
    m_sortColumn = column;
    m_sortOrder = order;
    applySort();
}

void ResultModel::applySort()
{
    if (editable() || hasChanges())
        return;
    const int n = m_fetched;
    std::vector<int> newOrder;
    if (m_sortColumn < 0 || m_sortColumn >= columnCount()) {
        if (m_order.empty())
            return;
    } else {
        const int column = m_sortColumn;
        // Keys once per sort. Numbers order NaN after every other number and,
        // among equal doubles, plain decimals exactly (int8 and numeric beyond
        // 2^53), so the comparison is a strict weak order.
        std::vector<double> numbers(static_cast<size_t>(n), 0.0);
        std::vector<bool> nulls(static_cast<size_t>(n));
        bool sizes = true;
        for (int r = 0; r < n && sizes; ++r) {
            if (m_rows.isNull(r, column)) {
                nulls[size_t(r)] = true;
                continue;
            }
            const QByteArrayView bytes = m_rows.value(r, column);
            if (const auto number = parseNumber(bytes)) {
                numbers[size_t(r)] = *number;
                continue;
            }
            const QRegularExpressionMatch match = sizePattern().match(QString::fromUtf8(bytes));
            if (!match.hasMatch()) {
                sizes = false;
                break;
            }
            double value = match.captured(1).toDouble();
            const qsizetype k = sizeUnits().indexOf(match.captured(2));
            for (qsizetype i = 0; i < k; ++i)
                value *= 1024;
            numbers[size_t(r)] = value;
        }
        for (int r = 0; r < n; ++r)
            nulls[size_t(r)] = m_rows.isNull(r, column);

        std::vector<int> order(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r)
            order[size_t(r)] = r;
        const bool ascending = m_sortOrder == Qt::AscendingOrder;

        if (sizes) {
            std::vector<bool> plain(static_cast<size_t>(n));
            for (int r = 0; r < n; ++r)
                plain[size_t(r)] = !nulls[size_t(r)] && isPlainDecimal(m_rows.value(r, column));
            auto compare = [&](int a, int b) {
                const double x = numbers[size_t(a)];
                const double y = numbers[size_t(b)];
                const bool xn = std::isnan(x);
                const bool yn = std::isnan(y);
                if (xn || yn)
                    return xn == yn ? 0 : (xn ? 1 : -1);
                if (x != y)
                    return x < y ? -1 : 1;
                const bool px = plain[size_t(a)];
                const bool py = plain[size_t(b)];
                // A plain decimal past double's range is finite: it goes
                // between -Infinity and Infinity.
                if (px != py)
                    return (px == (std::isinf(x) && x > 0)) ? -1 : 1;
                return px ? compareDecimal(m_rows.value(a, column), m_rows.value(b, column)) : 0;
            };
            parallelStableSort(order, [&](int a, int b) {
                if (nulls[size_t(a)])
                    return false;
                if (nulls[size_t(b)])
                    return true;
                const int c = compare(a, b);
                return ascending ? c < 0 : c > 0;
            });
        }
        bool sorted = sizes;
#if defined(TELLMORA_ICU_COLLATION)
        if (!sorted) {
            const TextCollation collation(textLocale());
            if (collation.isValid()) {
                sorted = true;
                sortByKeys(collation, m_rows, column, nulls, ascending, order);
            }
        }
#endif
        if (!sorted) {
            const QLocale locale = textLocale();
            auto makeCollator = [&locale] {
                QCollator collator(locale);
                collator.setNumericMode(true);
                collator.setCaseSensitivity(Qt::CaseInsensitive);
                return collator;
            };
            const QCollatorSortKey empty = makeCollator().sortKey(QString());
            std::vector<QCollatorSortKey> keys(static_cast<size_t>(n), empty);
            inParallel(sortThreads(n), n, [&](qint64 begin, qint64 end) {
                const QCollator collator = makeCollator(); // one per thread
                for (qint64 r = begin; r < end; ++r)
                    if (!nulls[size_t(r)])
                        keys[size_t(r)] = collator.sortKey(QString::fromUtf8(m_rows.value(int(r), column)));
            });
            parallelStableSort(order, [&](int a, int b) {
                if (nulls[size_t(a)])
                    return false;
                if (nulls[size_t(b)])
                    return true;
                const int c = keys[size_t(a)].compare(keys[size_t(b)]);
                return ascending ? c < 0 : c > 0;
            });
        }
        newOrder = std::move(order);
    }

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> position(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        position[size_t(newOrder.empty() ? i : newOrder[size_t(i)])] = i;
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex &index : from) {
        if (index.row() < n)
            to << createIndex(position[size_t(fetchedRow(index.row()))], index.column());
        else
            to << index;
    }
    m_order = std::move(newOrder);
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ResultModel::setEditTarget(const catalog::EditTarget &target)
{
    if (!target.keyColumns.empty()) {
        m_sortColumn = -1;
        applySort();
    }
    m_editTarget = target;
    if (rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    emit editTargetChanged();
}

void ResultModel::setValue(int row, int column, const Cell &value)
{
    if (row < m_fetched) {
        const int f = fetchedRow(row);
        const bool fetchedNull = m_rows.isNull(f, column);
        const bool same = value ? (!fetchedNull && m_rows.value(f, column) == QByteArrayView(*value)) : fetchedNull;
        if (same)
            m_edits.erase({f, column});
        else
            m_edits[{f, column}] = value;
    } else {
        m_newRows[size_t(row - m_fetched)][size_t(column)] = value;
    }
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed);
    emit changesChanged();
}

void ResultModel::setNull(const QList<QModelIndex> &indexes)
{
    for (const QModelIndex &index : indexes)
        if (flags(index) & Qt::ItemIsEditable)
            setValue(index.row(), index.column(), std::nullopt);
}

int ResultModel::addRow()
{
    const int r = rowCount();
    beginInsertRows({}, r, r);
    m_newRows.emplace_back(size_t(columnCount()));
    endInsertRows();
    emit changesChanged();
    return r;
}

void ResultModel::toggleDeleted(const QList<int> &rows)
{
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end(), std::greater<int>());
    for (const int row : sorted) {
        if (row >= m_fetched) {
            beginRemoveRows({}, row, row);
            m_newRows.erase(m_newRows.begin() + (row - m_fetched));
            endRemoveRows();
            continue;
        }
        const int f = fetchedRow(row);
        if (!m_deletedRows.erase(f))
            m_deletedRows.insert(f);
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    }
    emit changesChanged();
}

bool ResultModel::hasChanges() const
{
    return !m_edits.empty() || !m_deletedRows.empty() || !m_newRows.empty();
}

std::vector<ResultModel::Cell> ResultModel::keyValues(int fetchedRow) const
{
    std::vector<Cell> values;
    for (const int column : m_editTarget.keyColumns)
        values.push_back(m_rows.isNull(fetchedRow, column) ? Cell()
                                                           : Cell(m_rows.value(fetchedRow, column).toByteArray()));
    return values;
}

std::vector<catalog::RowEdit> ResultModel::changes() const
{
    return collectChanges(nullptr);
}

QString ResultModel::conflictingChanges() const
{
    QString conflict;
    collectChanges(&conflict);
    return conflict;
}

std::vector<catalog::RowEdit> ResultModel::collectChanges(QString *conflict) const
{
    // Rows are told apart by their key values: the edit target makes sure
    // they identify one row of the table. Each row of the table gets one
    // Delete or one Update, at the place of the first grid row that shows it.
    std::map<std::vector<Cell>, int> firstRow; // key values -> the first grid row changing that row
    std::map<std::vector<Cell>, size_t> updates; // key values -> index in out
    auto refuse = [&](int first, int second, const std::vector<Cell> &key) {
        if (!conflict || !conflict->isEmpty())
            return;
        QStringList parts;
        for (size_t i = 0; i < key.size() && i < m_editTarget.keyColumns.size(); ++i) {
            const size_t column = size_t(m_editTarget.keyColumns[i]);
            const QString value = key[i] ? QString::fromUtf8(*key[i]) : QStringLiteral("NULL");
            parts << m_editTarget.columnNames[column] + QStringLiteral(" = ") + value;
        }
        *conflict = tr("Rows %1 and %2 show the same row of %3 (%4) and change it differently; change it in "
                       "one of them only. Nothing was saved.")
                        .arg(first + 1)
                        .arg(second + 1)
                        .arg(m_editTarget.schema + QLatin1Char('.') + m_editTarget.table, parts.join(QLatin1String(", ")));
    };

    std::vector<catalog::RowEdit> out;
    for (const int row : m_deletedRows) {
        std::vector<Cell> key = keyValues(row);
        if (firstRow.emplace(key, row).second)
            out.push_back({catalog::RowEdit::Delete, std::move(key), {}});
    }
    for (auto it = m_edits.begin(); it != m_edits.end();) {
        const int row = it->first.first;
        std::vector<catalog::CellChange> cells;
        for (; it != m_edits.end() && it->first.first == row; ++it)
            cells.push_back({it->first.second, it->second});
        if (m_deletedRows.count(row))
            continue;
        std::vector<Cell> key = keyValues(row);
        const auto [first, isFirst] = firstRow.emplace(key, row);
        if (isFirst) {
            updates.emplace(key, out.size());
            out.push_back({catalog::RowEdit::Update, std::move(key), std::move(cells)});
            continue;
        }
        const auto update = updates.find(key);
        if (update == updates.end()) { // the row is deleted in another grid row
            refuse(std::min(first->second, row), std::max(first->second, row), key);
            continue;
        }
        // Changes of other columns join the first row's; one column set to two values is a conflict.
        std::vector<catalog::CellChange> &merged = out[update->second].cells;
        for (const catalog::CellChange &cell : cells) {
            const auto same = std::find_if(merged.begin(), merged.end(),
                                           [&](const catalog::CellChange &c) { return c.column == cell.column; });
            if (same == merged.end())
                merged.push_back(cell);
            else if (same->value != cell.value)
                refuse(first->second, row, key);
        }
        std::sort(merged.begin(), merged.end(),
                  [](const catalog::CellChange &l, const catalog::CellChange &r) { return l.column < r.column; });
    }
    for (const auto &newRow : m_newRows) {
        catalog::RowEdit edit{catalog::RowEdit::Insert, {}, {}};
        for (size_t c = 0; c < newRow.size(); ++c)
            if (newRow[c])
                edit.cells.push_back({int(c), *newRow[c]});
        out.push_back(std::move(edit));
    }
    return out;
}

void ResultModel::discardChanges()
{
    beginResetModel();
    m_edits.clear();
    m_deletedRows.clear();
    m_newRows.clear();
    endResetModel();
    emit changesChanged();
}

} // namespace tellmora
