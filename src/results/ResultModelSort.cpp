// ResultModel's sort order: numbers and sizes by value, text by collation
// keys, large results on several threads.

#include "results/ResultModel.h"

#include <QCollator>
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

} // namespace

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

} // namespace tellmora
