/*
 * Presents a database query as an editable Qt table grid. QueryModel exposes the query's rows as
 * table rows, plus one extra line after them while the query is appending. GridFilterProxy sits
 * over it to add per-column text filters, sorting by each column's value kind, and grouped columns
 * that order first. GroupRowsModel can sit over the proxy to interleave collapsible group caption
 * lines, and FilterHeader puts a line of filter editors under the column captions. NaxGrid puts
 * these together with a navigator bar and keeps the view's current row and the query's current row
 * in step both ways, using m_syncing to stop them echoing each other.
 */
#include "nax_grid.h"

#include "nax_kit.h"
#include "u_dmCon.h"
#include "nax_ui.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace nax::kit {

using nax::db::ColumnKind;
using nax::db::Query;

// ---------------------------------------------------------------- QueryModel

QueryModel::QueryModel(Query* query, const QVector<GridColumn>& columns, const GridOptions& options,
                       QObject* parent)
    : QAbstractTableModel(parent), m_query(query), m_columns(columns), m_autoColumns(columns.isEmpty()),
      m_options(options)
{
    // The columns are resolved first. An empty column list becomes one column per query column;
    // with no query every column maps to -1.
    resolveColumns();
    // m_rows counts only the query's rows. The appended line is tracked apart in m_insertShown and
    // shown after them.
    m_rows = query ? query->rowCount() : 0;
    m_insertShown = query && query->state() == Query::State::Insert;
    // Without a query nothing is connected, so the model stays empty and never changes.
    if (!query) return;
    // rowsReset re-reads the rows (and the columns, when they are automatic), rowChanged repaints
    // one row, and stateChanged adds or drops the appended line. afterScroll only repaints the
    // current-row mark.
    connect(query, &Query::rowsReset, this, &QueryModel::onRowsReset);
    connect(query, &Query::rowChanged, this, &QueryModel::onRowChanged);
    connect(query, &Query::stateChanged, this, &QueryModel::onStateChanged);
    connect(query, &Query::afterScroll, this, &QueryModel::refreshIndicator);
}

// Builds m_queryCols, the query column index for each model column. Automatic columns are
// regenerated from the query on every call, so they follow a changed result set.
void QueryModel::resolveColumns()
{
    if (m_autoColumns && m_query) {
        m_columns.clear();
        for (int c = 0; c < m_query->columnCount(); ++c) m_columns.append(GridColumn(m_query->columnName(c)));
    }
    // m_queryCols always has the length of m_columns. A field the query lacks maps to -1, which
    // later makes that column empty, of Text kind and not editable.
    m_queryCols.resize(m_columns.size());
    for (int i = 0; i < m_columns.size(); ++i)
        m_queryCols[i] = m_query ? m_query->columnIndex(m_columns[i].field) : -1;
}

// QVector::value returns -1 for an index out of range, such as -1 or columnCount(), instead of
// failing.
int QueryModel::queryColumn(int modelColumn) const { return m_queryCols.value(modelColumn, -1); }

// Fields match without regard to case, and the first match wins. An unknown field gives -1.
int QueryModel::columnOf(const QString& field) const
{
    for (int i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].field.compare(field, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

ColumnKind QueryModel::kind(int modelColumn) const
{
    // Columns not bound to a query column are treated as Text.
    const int qc = queryColumn(modelColumn);
    return qc >= 0 && m_query ? m_query->columnKind(qc) : ColumnKind::Text;
}

// The appended line sits right after the query's rows: with 10 rows it is row 10. It is -1 when
// not shown.
int QueryModel::insertRow() const { return m_insertShown ? m_rows : -1; }

QVariant QueryModel::typedValue(int row, int col) const
{
    const int qc = queryColumn(col);
    if (!m_query || qc < 0) return QVariant();
    // The appended line reads the query's buffered values by field name. If the query already left
    // Insert before the line was removed, it shows nothing.
    if (row == insertRow()) {
        if (m_query->state() != Query::State::Insert) return QVariant();
        return m_query->value(m_query->columnName(qc));
    }
    // Ordinary rows are read by row and query column position.
    return m_query->value(row, qc);
}

int QueryModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: a valid parent has no children.
    return parent.isValid() ? 0 : m_rows + (m_insertShown ? 1 : 0);
}

int QueryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_columns.size(); }

QVariant QueryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    const ColumnKind k = kind(index.column());
    switch (role) {
    case Qt::DisplayRole:
        if (k == ColumnKind::Boolean) return QVariant();  // shown as a check box
        return Query::displayText(typedValue(index.row(), index.column()), k);
    // The value an editor opens with. Bytes get no editor value. An empty Date or DateTime cell
    // opens on today or now, and other empty cells open on an empty string, so the delegate picks
    // a fitting editor.
    case Qt::EditRole: {
        const QVariant v = typedValue(index.row(), index.column());
        if (k == ColumnKind::Bytes) return QVariant();
        if (!v.isValid()) {
            switch (k) {
            case ColumnKind::Date: return QDate::currentDate();
            case ColumnKind::DateTime: return QDateTime::currentDateTime();
            default: return QString();
            }
        }
        return v;
    }
    case Qt::CheckStateRole:
        if (k != ColumnKind::Boolean) return QVariant();
        // Boolean cells show their value only as a check state, which turns false into Unchecked.
        return typedValue(index.row(), index.column()).toBool() ? Qt::Checked : Qt::Unchecked;
    case Qt::TextAlignmentRole:
        // The three numeric kinds are right-aligned; everything else uses the view's default.
        if (k == ColumnKind::Integer || k == ColumnKind::Float || k == ColumnKind::Numeric)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    // TypedValueRole feeds the proxy's sorting with the raw value. FilterTextRole gives the
    // display text used for filtering and grouping.
    case TypedValueRole: return typedValue(index.row(), index.column());
    case FilterTextRole: return Query::displayText(typedValue(index.row(), index.column()), k);
    default: return QVariant();
    }
}

QVariant QueryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Column captions come from the column list; sections out of range have none.
    if (orientation == Qt::Horizontal) {
        if (role == Qt::DisplayRole && section >= 0 && section < m_columns.size())
            return m_columns[section].header();
        return QVariant();
    }
    // the indicator: the current row and its editing state
    if (role != Qt::DisplayRole || !m_query) return QVariant();
    // Vertical header: a star on the appended line, a pencil on the current row in Edit, and an
    // arrow on the current row in any state except Insert.
    const auto st = m_query->state();
    if (section == insertRow()) return QStringLiteral("*");
    if (section == m_query->currentRow() && st != Query::State::Insert)
        return st == Query::State::Edit ? QStringLiteral("\u270E") : QStringLiteral("\u25B6");
    return QString();
}

// A column takes edits only if the grid is not read-only, a query exists, the index is in range,
// and the column is not marked read-only. It must also map to a query column that is not Bytes and
// that the query reports as editable.
bool QueryModel::editable(int col) const
{
    if (m_options.readOnly || !m_query || col < 0 || col >= m_columns.size() || m_columns[col].readOnly)
        return false;
    const int qc = queryColumn(col);
    return qc >= 0 && m_query->columnKind(qc) != ColumnKind::Bytes && m_query->columnEditable(qc);
}

Qt::ItemFlags QueryModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Editable Boolean columns are toggled through their check box, not through an editor.
    if (editable(index.column())) {
        if (kind(index.column()) == ColumnKind::Boolean)
            f |= Qt::ItemIsUserCheckable;
        else
            f |= Qt::ItemIsEditable;
    }
    return f;
}

bool QueryModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Refuses columns that editable() rejects, so a read-only grid never writes to the query.
    if (!index.isValid() || !editable(index.column())) return false;
    QVariant v = value;
    // A check box sends a check state; it is turned into a plain bool before it is stored.
    if (role == Qt::CheckStateRole)
        v = QVariant(value.toInt() == Qt::Checked);
    else if (role != Qt::EditRole)
        return false;
    // an emptied text box stands for "no value"
    if (v.typeId() == QMetaType::QString && v.toString().isEmpty()) v = QVariant();
    // qc is captured for the write below. For example, an editor opened on "abc" and closed on
    // "abc" in Browse returns true without touching the query, so the query never enters Edit.
    const int qc = queryColumn(index.column());
    // an editor left as it was opened changes nothing
    if (m_query->state() == Query::State::Browse && index.row() != insertRow() && v == typedValue(index.row(), index.column()))
        return true;
    // called from the view's editors inside the event loop: errors end in the error box here
    return runAction(nullptr, [&] {
        // The appended line is written into the query's buffer by field name; other rows by row
        // and column position. runAction's result becomes setData's result.
        if (index.row() == insertRow())
            m_query->setValue(m_query->columnName(qc), v);
        else
            m_query->setValueAt(index.row(), qc, v);
    });
}

void QueryModel::onRowsReset()
{
    // The old column shape is kept to tell a change of the column set from a refresh of the rows
    // alone.
    const int oldCols = m_columns.size();
    const QVector<int> oldQueryCols = m_queryCols;
    resolveColumns();
    // A fixed column list keeps its size, so it always takes the rows-only path. Automatic columns
    // take a full reset when their count or any mapping changed.
    if (m_columns.size() != oldCols || (m_autoColumns && m_queryCols != oldQueryCols)) {
        // the column set itself changed (a grid without its own column list)
        beginResetModel();
        m_rows = m_query ? m_query->rowCount() : 0;
        m_insertShown = m_query && m_query->state() == Query::State::Insert;
        endResetModel();
        return;
    }
    // rows only: announced as removal and insertion so the header keeps its
    // moved, resized and hidden columns
    const int total = rowCount();
    // An empty table announces no removal, since a range of 0 to -1 is not valid.
    if (total > 0) {
        beginRemoveRows(QModelIndex(), 0, total - 1);
        m_rows = 0;
        m_insertShown = false;
        endRemoveRows();
    }
    const bool ins = m_query && m_query->state() == Query::State::Insert;
    // For example, 5 query rows in Insert give n = 6: rows 0 to 5 are announced, with the appended
    // line at 5.
    const int n = (m_query ? m_query->rowCount() : 0) + (ins ? 1 : 0);
    if (n > 0) {
        beginInsertRows(QModelIndex(), 0, n - 1);
        m_rows = m_query->rowCount();
        m_insertShown = ins;
        endInsertRows();
    } else {
        m_rows = 0;
        m_insertShown = false;
    }
}

void QueryModel::onRowChanged(int row)
{
    // Rows outside the table, and tables with no columns, are ignored. rowCount() includes the
    // appended line, so a change to it is repainted too.
    if (row < 0 || row >= rowCount() || m_columns.isEmpty()) return;
    // The whole row is repainted, from the first column to the last.
    Q_EMIT dataChanged(index(row, 0), index(row, m_columns.size() - 1));
    refreshIndicator();
}

void QueryModel::onStateChanged()
{
    // The appended line is added at m_rows, after the last query row, when the query enters
    // Insert. It is removed from the same place when the query leaves Insert.
    const bool want = m_query && m_query->state() == Query::State::Insert;
    if (want && !m_insertShown) {
        beginInsertRows(QModelIndex(), m_rows, m_rows);
        m_insertShown = true;
        endInsertRows();
    } else if (!want && m_insertShown) {
        beginRemoveRows(QModelIndex(), m_rows, m_rows);
        m_insertShown = false;
        endRemoveRows();
    }
    // Leaving Insert may leave the query with a different row count, for example after a posted
    // append. A mismatch re-reads all rows, but only once the appended line is gone.
    if (m_query && m_query->rowCount() != m_rows && !m_insertShown) onRowsReset();
    refreshIndicator();
}

void QueryModel::refreshIndicator()
{
    // The mark is drawn, not announced: a header change makes the view measure
    // its row header anew at the next move, which on a long list costs more
    // than the rest of the move.
    Q_EMIT indicatorMoved();
}

// ------------------------------------------------------------ GridFilterProxy

GridFilterProxy::GridFilterProxy(QObject* parent) : QSortFilterProxyModel(parent)
{
    // Sorting reads the typed values, so compare() sees dates, numbers and bools rather than
    // display text.
    setSortRole(TypedValueRole);
}

// A change of the filter is announced as one reset: the rows it hides or brings
// back, announced range by range, cost the views time in the square of the rows.
void GridFilterProxy::setColumnFilter(int sourceColumn, const QString& text)
{
    // A missing key reads as an empty string, so clearing a column that has no filter is a no-op,
    // as is setting the same text twice.
    if (m_filters.value(sourceColumn) == text) return;
    beginResetModel();
    // Empty text removes the key, so filterAcceptsRow no longer tests that column.
    if (text.isEmpty())
        m_filters.remove(sourceColumn);
    else
        m_filters.insert(sourceColumn, text);
    endResetModel();
}

void GridFilterProxy::clearFilters()
{
    // Nothing to clear, so no reset to pay for.
    if (m_filters.isEmpty()) return;
    beginResetModel();
    m_filters.clear();
    endResetModel();
}

void GridFilterProxy::setGroupColumns(const QList<int>& sourceColumns)
{
    // Grouping changes only the order, through lessThan, so the model is invalidated (filtering
    // and sorting run again) rather than reset.
    m_groups = sourceColumns;
    invalidate();
}

bool GridFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // Without a source model every row is shown.
    auto* src = sourceModel();
    if (!src) return true;
    // a row being appended stays visible whatever the filter says
    if (auto* qm = qobject_cast<QueryModel*>(src); qm && sourceRow == qm->insertRow()) return true;
    // Every filter must match, and each is a case-insensitive substring test on the display text.
    // For example, filter "12" keeps "112.00" and "12.50".
    for (auto it = m_filters.cbegin(); it != m_filters.cend(); ++it) {
        const QString text = src->index(sourceRow, it.key(), sourceParent).data(FilterTextRole).toString();
        if (!text.contains(it.value(), Qt::CaseInsensitive)) return false;
    }
    return true;
}

namespace {

// Returns -1, 0 or 1. For example, "-12.50" against "-3": both are negative, the integer parts
// "12" and "3" give 1 by length, and the sign flips that to -1, so -12.50 sorts first.
int compareDecimalText(const QString& a, const QString& b)
{
    // exact decimal text ("-12.50"): compare numerically without losing digits
    auto split = [](QString s, bool& neg, QString& ip, QString& fp) {
        // Splits one text into its sign, integer digits and fraction digits, in a form where equal
        // numbers give equal parts.
        s = s.trimmed();
        neg = s.startsWith(u'-');
        if (neg || s.startsWith(u'+')) s.remove(0, 1);
        const int dot = s.indexOf(u'.');
        ip = dot < 0 ? s : s.left(dot);
        fp = dot < 0 ? QString() : s.mid(dot + 1);
        while (ip.size() > 1 && ip.startsWith(u'0')) ip.remove(0, 1);
        while (fp.endsWith(u'0')) fp.chop(1);
        // Text like ".5" or "-.5" has no integer digits; it counts as "0".
        if (ip.isEmpty()) ip = QStringLiteral("0");
        if (ip == QLatin1String("0") && fp.isEmpty()) neg = false;  // -0
    };
    bool na, nb;
    QString ia, fa, ib, fb;
    split(a, na, ia, fa);
    split(b, nb, ib, fb);
    bool okA = true, okB = true;
    // Any character that is not a digit in either part, such as a letter or an exponent, means the
    // text is not plain decimal.
    for (QChar c : ia + fa) okA = okA && c.isDigit();
    for (QChar c : ib + fb) okB = okB && c.isDigit();
    if (!okA || !okB) return QString::compare(a, b);  // "NaN" and the like
    // Once -0 is folded into 0, the sign alone decides between a negative and a positive value.
    if (na != nb) return na ? -1 : 1;
    int r;
    // With no leading zeros, the longer integer part is the larger magnitude.
    if (ia.size() != ib.size())
        r = ia.size() < ib.size() ? -1 : 1;
    else {
        // Integer parts of equal length compare numerically as text.
        r = QString::compare(ia, ib);
        if (r == 0) {
            const int len = qMax(fa.size(), fb.size());
            // Fractions are padded on the right to equal length: "5" against "25" compares "50"
            // with "25".
            r = QString::compare(fa.leftJustified(len, u'0'), fb.leftJustified(len, u'0'));
        }
    }
    // The result is reduced to -1, 0 or 1 first, then reversed for two negatives, since there a
    // larger magnitude is the smaller number.
    r = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return na ? -r : r;
}

}  // namespace

// Three-way comparison of two source rows in one column, by that column's value kind. Returns -1,
// 0 or 1, except Boolean, which returns the difference of the two bools.
int GridFilterProxy::compare(int col, int leftRow, int rightRow) const
{
    auto* qm = qobject_cast<QueryModel*>(sourceModel());
    const QVariant l = sourceModel()->index(leftRow, col).data(TypedValueRole);
    const QVariant r = sourceModel()->index(rightRow, col).data(TypedValueRole);
    // Missing values rank below every value, and two missing values are equal.
    const bool ln = !l.isValid() || l.isNull(), rn = !r.isValid() || r.isNull();
    if (ln || rn) return ln == rn ? 0 : (ln ? -1 : 1);  // no value first
    // A source that is not a QueryModel has no kinds, so its values compare as text.
    const ColumnKind k = qm ? qm->kind(col) : ColumnKind::Text;
    switch (k) {
    case ColumnKind::Integer: {
        const qint64 a = l.toLongLong(), b = r.toLongLong();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case ColumnKind::Float: {
        const double a = l.toDouble(), b = r.toDouble();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case ColumnKind::Numeric: return compareDecimalText(l.toString(), r.toString());
    // false ranks before true.
    case ColumnKind::Boolean: return int(l.toBool()) - int(r.toBool());
    case ColumnKind::Date: {
        const QDate a = l.toDate(), b = r.toDate();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case ColumnKind::DateTime: {
        const QDateTime a = l.toDateTime(), b = r.toDateTime();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    // Byte arrays compare byte by byte.
    case ColumnKind::Bytes: return l.toByteArray() < r.toByteArray() ? -1 : (l.toByteArray() == r.toByteArray() ? 0 : 1);
    default: {
        // Text ignores case by lowering both sides, then compares by the locale's rules.
        const int c = QString::localeAwareCompare(l.toString().toLower(), r.toString().toLower());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

// Decides the proxy's row order: the appended line first, then the grouped columns in their order,
// then the sorted column.
bool GridFilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    // the appended line stays last whatever the order
    if (auto* qm = qobject_cast<QueryModel*>(sourceModel()); qm && qm->insertRow() >= 0) {
        const bool li = left.row() == qm->insertRow(), ri = right.row() == qm->insertRow();
        // In descending order the proxy reverses lessThan. So the appended line reports itself
        // smaller there and greater in ascending order, and ends last either way.
        if (li || ri) return sortOrder() == Qt::AscendingOrder ? ri && !li : li && !ri;
    }
    // Grouped columns decide before the sorted column. Their result is flipped in descending order
    // to undo the proxy's reversal.
    for (int g : m_groups) {
        const int c = compare(g, left.row(), right.row());
        // groups ascend whichever way the operator sorts inside them
        if (c != 0) return sortOrder() == Qt::AscendingOrder ? c < 0 : c > 0;
    }
    // A left index with no column counts as not less, so such rows keep their relative order.
    if (left.column() < 0) return false;
    return compare(left.column(), left.row(), right.row()) < 0;
}

// ------------------------------------------------------------ GroupRowsModel

GroupRowsModel::GroupRowsModel(GridFilterProxy* rows, QObject* parent) : QAbstractTableModel(parent), m_rows(rows)
{
    // every change of the rows is announced here as one reset: the group lines move with them
    auto begin = [this] {
        // m_resetting lets several begin signals open only one reset, up to the matching end.
        if (m_resetting) return;
        m_resetting = true;
        beginResetModel();
    };
    auto end = [this] {
        // The lines are rebuilt before the reset ends, so views see the new lines when they query
        // again. An end without a begin still rebuilds.
        rebuild();
        if (!m_resetting) return;
        m_resetting = false;
        endResetModel();
    };
    connect(rows, &QAbstractItemModel::modelAboutToBeReset, this, begin);
    connect(rows, &QAbstractItemModel::modelReset, this, end);
    connect(rows, &QAbstractItemModel::layoutAboutToBeChanged, this, begin);
    connect(rows, &QAbstractItemModel::layoutChanged, this, end);
    connect(rows, &QAbstractItemModel::rowsAboutToBeInserted, this, begin);
    connect(rows, &QAbstractItemModel::rowsInserted, this, end);
    connect(rows, &QAbstractItemModel::rowsAboutToBeRemoved, this, begin);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, end);
    // Each changed proxy row is mapped to its line. A row hidden in a closed group maps to the
    // group's line, and the proxyRow check skips it, so the caption is not announced as data.
    connect(rows, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& tl, const QModelIndex& br, const QList<int>& roles) {
                for (int r = tl.row(); r <= br.row(); ++r) {
                    const int line = lineOfProxyRow(r);
                    if (line >= 0 && proxyRow(line) == r)
                        Q_EMIT dataChanged(index(line, tl.column()), index(line, br.column()), roles);
                }
            });
    // Column header changes pass straight through. Row header changes are mapped like data,
    // skipping rows hidden in a closed group.
    connect(rows, &QAbstractItemModel::headerDataChanged, this, [this](Qt::Orientation o, int first, int last) {
        if (o == Qt::Horizontal) {
            Q_EMIT headerDataChanged(o, first, last);
            return;
        }
        for (int r = first; r <= last; ++r) {
            const int line = lineOfProxyRow(r);
            if (line >= 0 && proxyRow(line) == r) Q_EMIT headerDataChanged(o, line, line);
        }
    });
    // The first build, before any signal arrives.
    rebuild();
}

// Walks the proxy's rows in order. Whenever a row's group texts differ from the previous row's at
// some level, a group line opens for that level and every deeper one. For example, with groups
// (City, Year) and rows (A,2020), (A,2020), (A,2021), (B,2021), the lines are A, 2020, r0, r1,
// 2021, r2, B, 2021, r3.
void GroupRowsModel::rebuild()
{
    m_all.clear();
    const QList<int> groups = m_rows->groupColumns();
    const int n = m_rows->rowCount();
    auto* qm = qobject_cast<QueryModel*>(m_rows->sourceModel());
    int appended = -1;  // the line being appended stays last, outside the groups
    // The appended line's proxy position, found through the source model, so it can be set apart.
    if (qm && qm->insertRow() >= 0) appended = m_rows->mapFromSource(qm->index(qm->insertRow(), 0)).row();
    QStringList path;
    // open[l] is the m_all index of the group line now open at level l. Each row adds one to every
    // open level: in the example, A counts 3 and A/2020 counts 2.
    QVector<int> open(groups.size(), -1);
    QStringList texts;
    for (int i = 0; i < n; ++i) {
        if (i == appended) continue;
        texts.clear();
        // Groups are formed from display text, so values that display alike fall in one group.
        // Only neighbouring rows join, which is why groupBy sorts the rows.
        for (int g : groups) texts << m_rows->index(i, g).data(FilterTextRole).toString();
        int from = 0;
        // On the first row path is empty, so from stays 0 and every level opens.
        if (!path.isEmpty())
            while (from < groups.size() && texts[from] == path[from]) ++from;
        for (int l = from; l < groups.size(); ++l) {
            Line g;
            g.level = l;
            g.row = i;
            // The key is the path of texts up to this level joined by a separator character. A
            // closed group stays closed across rebuilds for as long as its values stay the same.
            g.key = QStringList(texts.mid(0, l + 1)).join(QChar(0x1f));
            // An empty value gets a fixed placeholder caption.
            const QString value = texts[l].isEmpty() ? QStringLiteral("(gol)") : texts[l];
            g.caption = m_rows->headerData(groups[l], Qt::Horizontal, Qt::DisplayRole).toString() +
                        QStringLiteral(": ") + value;
            open[l] = m_all.size();
            m_all.append(g);
        }
        path = texts;
        for (int o : open) ++m_all[o].count;
        Line r;
        r.row = i;
        m_all.append(r);
    }
    // m_tail marks where the appended line begins; layOut never hides lines from there on.
    m_tail = m_all.size();
    if (appended >= 0) {
        Line r;
        r.row = appended;
        m_all.append(r);
    }
    layOut();
}

// Builds m_shown, the m_all indices actually displayed, and m_lineOfRow, which maps each proxy row
// to its displayed line. Lines after a closed group line are skipped until a group line at the
// same or an outer level.
void GroupRowsModel::layOut()
{
    m_shown.clear();
    // Every proxy row starts unmapped, at -1.
    m_lineOfRow = QVector<int>(m_rows->rowCount(), -1);
    bool skipping = false;
    int skipLevel = 0, closedLine = -1;
    for (int k = 0; k < m_all.size(); ++k) {
        const Line& l = m_all[k];
        // For example, a closed level-0 group skips its level-1 group lines and its rows, and
        // stops at the next level-0 line. Lines from m_tail on are never skipped.
        if (skipping && k < m_tail && !(l.level >= 0 && l.level <= skipLevel)) {
            // Rows hidden inside a closed group map to the closed group's line, so a cursor on
            // such a row lands on that line.
            if (l.level < 0 && l.row < m_lineOfRow.size()) m_lineOfRow[l.row] = closedLine;
            continue;
        }
        skipping = false;
        const int line = m_shown.size();
        m_shown.append(k);
        if (l.level < 0) {
            if (l.row < m_lineOfRow.size()) m_lineOfRow[l.row] = line;
        } else if (m_closed.contains(l.key)) {
            skipping = true;
            skipLevel = l.level;
            closedLine = line;
        }
    }
}

bool GroupRowsModel::isGroupLine(int line) const { return groupLevel(line) >= 0; }

int GroupRowsModel::groupLevel(int line) const
{
    // A line out of range reports -1, so it is treated as a row line.
    return line >= 0 && line < m_shown.size() ? m_all[m_shown[line]].level : -1;
}

int GroupRowsModel::proxyRow(int line) const
{
    if (line < 0 || line >= m_shown.size()) return -1;
    const Line& l = m_all[m_shown[line]];
    // Row lines return their proxy row; group lines return -1.
    return l.level < 0 ? l.row : -1;
}

// Rows out of range, including those past the last rebuild, give -1.
int GroupRowsModel::lineOfProxyRow(int row) const { return m_lineOfRow.value(row, -1); }

int GroupRowsModel::groupRowCount(int line) const
{
    return isGroupLine(line) ? m_all[m_shown[line]].count : 0;
}

QString GroupRowsModel::groupCaption(int line) const
{
    if (!isGroupLine(line)) return QString();
    const Line& l = m_all[m_shown[line]];
    // For example, "City: A (3)".
    return QStringLiteral("%1 (%2)").arg(l.caption).arg(l.count);
}

bool GroupRowsModel::isExpanded(int line) const
{
    return isGroupLine(line) && !m_closed.contains(m_all[m_shown[line]].key);
}

// A line that is not a group, or one already in the wanted state, changes nothing. Otherwise only
// layOut runs, since m_all itself does not change.
void GroupRowsModel::setExpanded(int line, bool open)
{
    if (!isGroupLine(line) || isExpanded(line) == open) return;
    beginResetModel();
    if (open)
        m_closed.remove(m_all[m_shown[line]].key);
    else
        m_closed.insert(m_all[m_shown[line]].key);
    layOut();
    endResetModel();
}

// Collapsing closes every group key at every level; expanding just forgets all closed keys.
void GroupRowsModel::setAllExpanded(bool open)
{
    beginResetModel();
    m_closed.clear();
    if (!open)
        for (const Line& l : m_all)
            if (l.level >= 0) m_closed.insert(l.key);
    layOut();
    endResetModel();
}

QModelIndex GroupRowsModel::rowIndex(int line, int column) const
{
    const int r = proxyRow(line);
    // Group lines have no proxy index.
    return r < 0 ? QModelIndex() : m_rows->index(r, column);
}

int GroupRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_shown.size(); }

int GroupRowsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows->columnCount();
}

QVariant GroupRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    // A group line answers only GroupCaptionRole. It indents 4 spaces per level and puts a down
    // mark before open groups and a right mark before closed ones.
    if (isGroupLine(index.row())) {
        // drawn across the whole line by the view
        if (role != GroupCaptionRole) return QVariant();
        return QString(groupLevel(index.row()) * 4, u' ') +
               (isExpanded(index.row()) ? QStringLiteral("\u25BC ") : QStringLiteral("\u25B6 ")) +
               groupCaption(index.row());
    }
    // Row lines pass every role to the proxy, except the caption role, which stays empty so the
    // painter skips them.
    if (role == GroupCaptionRole) return QVariant();
    return rowIndex(index.row(), index.column()).data(role);
}

QVariant GroupRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) return m_rows->headerData(section, orientation, role);
    const int r = proxyRow(section);
    // Group lines have no row mark.
    return r < 0 ? QVariant() : m_rows->headerData(r, orientation, role);
}

Qt::ItemFlags GroupRowsModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    // Group lines can hold the cursor but are never edited or checked.
    if (isGroupLine(index.row())) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return m_rows->flags(rowIndex(index.row(), index.column()));
}

bool GroupRowsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    const QModelIndex r = rowIndex(index.row(), index.column());
    // Writing to a group line fails.
    return r.isValid() && m_rows->setData(r, value, role);
}

// Header clicks sort the proxy; its layout change then rebuilds the group lines.
void GroupRowsModel::sort(int column, Qt::SortOrder order) { m_rows->sort(column, order); }

// --------------------------------------------------------------- FilterHeader

FilterHeader::FilterHeader(QTableView* table) : QHeaderView(Qt::Horizontal, table)
{
    // Clickable, movable sections with a sort mark. The mark can be cleared, which returns the
    // rows to the query's order.
    setSectionsClickable(true);
    setSectionsMovable(true);
    setHighlightSections(true);
    setSortIndicatorShown(true);
    setSortIndicatorClearable(true);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The filter editors follow their sections when a section is resized, moved or scrolled.
    connect(this, &QHeaderView::sectionResized, this, &FilterHeader::place);
    connect(this, &QHeaderView::sectionMoved, this, &FilterHeader::place);
    connect(table->horizontalScrollBar(), &QScrollBar::valueChanged, this, &FilterHeader::place);
}

void FilterHeader::setFilterRowVisible(bool on)
{
    // updateGeometries recomputes the margin with the new editor height.
    m_on = on;
    for (auto* e : m_editors) e->setVisible(on);
    updateGeometries();
}

void FilterHeader::rebuild(const QStringList& objectNames)
{
    QHash<QString, QString> texts;
    // Typed texts are kept by object name, so a rebuilt editor for the same name keeps its text.
    for (auto* e : m_editors) texts.insert(e->objectName(), e->text());
    qDeleteAll(m_editors);
    m_editors.clear();
    for (int i = 0; i < objectNames.size(); ++i) {
        auto* e = new QLineEdit(this);
        e->setObjectName(objectNames[i]);
        e->setClearButtonEnabled(true);
        e->setPlaceholderText(QString());
        e->setText(texts.value(objectNames[i]));
        // The index i is the model column, so objectNames must come in model column order.
        connect(e, &QLineEdit::textChanged, this, [this, i](const QString& t) { Q_EMIT filterEdited(i, t); });
        e->setVisible(m_on);
        m_editors.append(e);
    }
    updateGeometries();
}

int FilterHeader::editorHeight() const
{
    // The height of one editor, or 0 when the filter row is hidden or there are no editors.
    return m_on && !m_editors.isEmpty() ? m_editors.first()->sizeHint().height() : 0;
}

QSize FilterHeader::sizeHint() const
{
    QSize s = QHeaderView::sizeHint();
    // The header asks for the room its editors need below the captions.
    s.rheight() += editorHeight();
    return s;
}

void FilterHeader::updateGeometries()
{
    // The bottom margin keeps the caption sections above the editors.
    setViewportMargins(0, 0, 0, editorHeight());
    QHeaderView::updateGeometries();
    place();
}

void FilterHeader::place()
{
    // Editors sit right under the captions, each at its section's viewport position and width.
    const int top = QHeaderView::sizeHint().height();
    const int h = editorHeight();
    for (int i = 0; i < m_editors.size(); ++i) {
        QLineEdit* e = m_editors[i];
        // An editor is hidden when the row is off, its section is hidden, or no section exists for
        // its index.
        if (!m_on || i >= count() || isSectionHidden(i)) {
            e->hide();
            continue;
        }
        e->setGeometry(sectionViewportPosition(i), top, sectionSize(i), h);
        e->show();
    }
}

// ------------------------------------------------------------------- GridView

// The table view with its cell editor reachable: the grid's own actions commit
// or drop what the operator typed before they post or move.
class GridView : public QTableView {
public:
    using QTableView::QTableView;
    // Callbacks NaxGrid installs to hear when a cell editor opens and closes.
    std::function<void(const QModelIndex&, QWidget* editor, EditTrigger)> editorOpened;
    std::function<void(bool reverted)> editorClosed;

    // The editor of the current cell, or null when the view is not editing.
    QWidget* openEditor() const { return state() == EditingState ? indexWidget(currentIndex()) : nullptr; }

    void commitEditor()
    {
        QWidget* e = openEditor();
        if (!e) return;
        commitData(e);
        // the commit may have closed it already (a refused value, a reset)
        if (openEditor() == e) closeEditor(e, QAbstractItemDelegate::NoHint);
    }

    void dropEditor()
    {
        // Closes without committing; closeEditor reports this to editorClosed as reverted.
        if (QWidget* e = openEditor()) closeEditor(e, QAbstractItemDelegate::RevertModelCache);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QTableView::paintEvent(event);
        // group lines: one caption across the whole line, whatever the columns' order
        QAbstractItemModel* m = model();
        if (!m || m->rowCount() == 0 || !qobject_cast<GroupRowsModel*>(m)) return;
        // rowAt gives -1 when no row is at that spot: the top falls back to row 0, and a table
        // shorter than the viewport to its last row.
        const int first = qMax(0, rowAt(0));
        int last = rowAt(viewport()->height() - 1);
        if (last < 0) last = m->rowCount() - 1;
        QPainter p(viewport());
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        for (int r = first; r <= last; ++r) {
            // Only group lines return a caption; row lines are left as the base class drew them.
            const QVariant caption = m->index(r, 0).data(GroupCaptionRole);
            if (!caption.isValid()) continue;
            const QRect line(0, rowViewportPosition(r), viewport()->width(), rowHeight(r));
            // The current group line uses the highlight colours; the others use the button
            // colours.
            const bool current = currentIndex().row() == r;
            p.fillRect(line, current ? palette().highlight() : palette().button());
            p.setPen(current ? palette().highlightedText().color() : palette().buttonText().color());
            p.drawText(line.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, caption.toString());
        }
    }

    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override
    {
        // The hint is read before the base class closes the editor, and the callback runs after
        // the view has left editing.
        const bool reverted = hint == QAbstractItemDelegate::RevertModelCache;
        QTableView::closeEditor(editor, hint);
        if (editorClosed) editorClosed(reverted);
    }

    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override
    {
        if (!QTableView::edit(index, trigger, event)) return false;
        // edit() can succeed without opening an editor, so the callback runs only in EditingState.
        if (editorOpened && state() == EditingState) editorOpened(index, indexWidget(index), trigger);
        return true;
    }
};

// -------------------------------------------------------------------- NaxGrid

NaxGrid::NaxGrid(Query* query, const QVector<GridColumn>& columns, const GridOptions& options, QWidget* parent)
    : QWidget(parent), m_options(options)
{
    // The view sees the proxy, which sees the query model; a GroupRowsModel is placed between view
    // and proxy only while columns are grouped.
    m_model = new QueryModel(query, columns, options, this);
    m_proxy = new GridFilterProxy(this);
    m_proxy->setSourceModel(m_model);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);

    m_groupPanel = new QFrame(this);
    m_groupPanel->setObjectName("groupPanel");
    m_groupPanel->setFrameShape(QFrame::StyledPanel);
    m_groupLayout = new QHBoxLayout(m_groupPanel);
    m_groupLayout->setContentsMargins(4, 2, 4, 2);
    m_groupHint = new QLabel(tr("Trageti aici antetul unei coloane pentru a grupa dupa ea"), m_groupPanel);
    m_groupHint->setObjectName("groupPanelHint");
    m_groupLayout->addWidget(m_groupHint);
    m_groupLayout->addStretch();
    // The group panel, with its hint label and stretch, shows only when the options ask for it.
    m_groupPanel->setVisible(options.groupPanel);
    lay->addWidget(m_groupPanel);

    m_view = new GridView(this);
    m_view->setObjectName("gridView");
    // The filter header replaces the default one before the model is set.
    m_header = new FilterHeader(m_view);
    m_view->setHorizontalHeader(m_header);
    m_view->setModel(m_proxy);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setAlternatingRowColors(true);
    // A read-only grid opens no editors; otherwise a double click, the edit key or any typed key
    // opens one.
    m_view->setEditTriggers(options.readOnly ? QAbstractItemView::NoEditTriggers
                                             : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                                   QAbstractItemView::AnyKeyPressed);
    // Row height follows the font, with 6 pixels to spare.
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 6);
    m_view->verticalHeader()->setMinimumWidth(18);
    // A move of the current row repaints only the row header's viewport.
    connect(m_model, &QueryModel::indicatorMoved, m_view->verticalHeader()->viewport(),
            qOverload<>(&QWidget::update));
    // rows in the query's order until the operator sorts
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
    // The sort mark above is set to -1 first, so enabling sorting leaves the rows in the query's
    // order.
    m_view->setSortingEnabled(true);
    // The view takes the Enter and group keys, the header's viewport takes the drag onto the group
    // panel, and the view's viewport takes group clicks.
    m_view->installEventFilter(this);
    m_header->viewport()->installEventFilter(this);
    m_view->viewport()->installEventFilter(this);
    // GridView holds these callbacks; m_view is always created as a GridView, which makes the
    // casts valid.
    static_cast<GridView*>(m_view)->editorOpened = [this](const QModelIndex& i, QWidget* e,
                                                          QAbstractItemView::EditTrigger t) { onEditorOpened(i, e, t); };
    static_cast<GridView*>(m_view)->editorClosed = [this](bool reverted) { onEditorClosed(reverted); };
    lay->addWidget(m_view, 1);

    // The navigator is built after the model, since its buttons' state reads the model.
    buildNavigator();
    lay->addWidget(m_nav);

    // Widths and hidden columns come from the column list; a width of 0 or less is left to
    // fitColumns.
    for (int i = 0; i < m_model->columns().size(); ++i) {
        const GridColumn& c = m_model->columns()[i];
        if (c.width > 0) m_header->resizeSection(i, c.width);
        m_view->setColumnHidden(i, !c.visible);
    }
    // Editors are created before the filter row is shown, so they appear at once.
    rebuildFilterEditors();
    m_header->setFilterRowVisible(options.filterRow);

    // A filter may hide the current row; the cursor then moves to the first shown row.
    connect(m_header, &FilterHeader::filterEdited, this, [this](int col, const QString& text) {
        m_proxy->setColumnFilter(col, text);
        showFirstIfCurrentHidden();
        updateNavigator();
    });
    connect(m_view->selectionModel(), &QItemSelectionModel::currentChanged, this, &NaxGrid::onViewCurrentChanged);
    // a reset of the rows (the filter row's) keeps the operator's columns
    m_headerFields = fieldList();
    connect(m_proxy, &QAbstractItemModel::modelAboutToBeReset, this, &NaxGrid::saveHeader);
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &NaxGrid::restoreHeader);
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        // a grid without its own column list got a new set of columns
        const QScopedValueRollback<bool> own(m_fittingColumns, true);
        // Widths remembered for the old columns no longer apply.
        m_operatorWidths.clear();
        m_fittedColumns.clear();
        for (int i = 0; i < m_model->columns().size(); ++i) {
            const GridColumn& c = m_model->columns()[i];
            if (c.width > 0) m_header->resizeSection(i, c.width);
            m_view->setColumnHidden(i, !c.visible);
        }
        rebuildFilterEditors();
        syncViewFromQuery();
    });
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, [this] {
        // A new order may move the current row; the cursor and the counts follow it.
        syncViewFromQuery();
        updateNavigator();
    });
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, &NaxGrid::updateNavigator);
    connect(m_proxy, &QAbstractItemModel::rowsRemoved, this, &NaxGrid::updateNavigator);
    // the columns the operator sizes himself are his from then on
    connect(m_header, &QHeaderView::sectionResized, this, [this](int logical, int, int) {
        // Only resizes from neither fitting nor restoring count as the operator's.
        if (!m_fittingColumns && !m_restoringHeader) m_operatorWidths.insert(logical);
    });
    if (query) {
        // Slots run in connection order. These are connected after the model's own, so the model
        // is already updated, and the widths are fitted before the cursor is placed.
        connect(query, &Query::rowsReset, this, &NaxGrid::fitColumns);
        connect(query, &Query::afterScroll, this, &NaxGrid::syncViewFromQuery);
        connect(query, &Query::stateChanged, this, &NaxGrid::updateNavigator);
        connect(query, &Query::rowsReset, this, &NaxGrid::syncViewFromQuery);
    }

    // a refused post names the field by its caption
    if (query)
        for (const GridColumn& c : m_model->columns())
            if (!c.caption.isEmpty()) query->setFieldLabel(c.field, c.caption);

    // the look every grid shares
    if (dmCon) setStyleSheet(dmCon->GridTableViewStyleSheetDevExpress);
    // Places the cursor on the query's current row from the start.
    syncViewFromQuery();
}

NaxGrid::~NaxGrid() = default;

// Builds the navigator bar. Each button's action runs through navAction, and updateNavigator turns
// the buttons on and off.
void NaxGrid::buildNavigator()
{
    m_nav = new QWidget(this);
    m_nav->setObjectName("navigator");
    auto* h = new QHBoxLayout(m_nav);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(1);
    struct B {
        const char* name;
        const char* text;
        const char* tip;
        std::function<void()> act;
    };
    // The query is read once here; the button lambdas use this pointer.
    Query* q = query();
    const QList<B> buttons = {
        {"navFirst", "|\u25C0", "Prima inregistrare", [this] { setCurrentVisibleRow(0); }},
        {"navPrior", "\u25C0", "Inregistrarea anterioara",
         [this] { setCurrentVisibleRow(qMax(0, currentVisibleRow() - 1)); }},
        {"navNext", "\u25B6", "Inregistrarea urmatoare",
         [this] { setCurrentVisibleRow(qMin(visibleRowCount() - 1, currentVisibleRow() + 1)); }},
        {"navLast", "\u25B6|", "Ultima inregistrare", [this] { setCurrentVisibleRow(visibleRowCount() - 1); }},
        {"navInsert", "+", "Adauga", [q] { q->append(); }},
        {"navDelete", "\u2212", "Sterge",
         [this, q] {
             // Deleting asks first; a refusal changes nothing.
             if (!confirm(this, tr("Stergeti inregistrarea?"))) return;
             // Any typed cell value is dropped first, so it is not committed into the row being
             // deleted.
             dropEditor();
             q->deleteRow();
         }},
        {"navEdit", "\u270E", "Modifica", [q] { q->edit(); }},
        {"navPost", "\u2713", "Salveaza (commit)", [q] { q->post(); }},
        {"navCancel", "\u2717", "Renunta (cancel)", [this, q] {
             // Cancel drops the open editor's text along with the row's changes.
             dropEditor();
             q->cancel();
         }},
        {"navRefresh", "\u21BB", "Reincarca", [this, q] {
             // A refresh drops the open cell text; openOrRefresh then posts any pending change.
             dropEditor();
             openOrRefresh(q);
         }},
    };
    for (const B& b : buttons) {
        auto* t = new QToolButton(m_nav);
        t->setObjectName(b.name);
        t->setText(QString::fromUtf8(b.text));
        t->setToolTip(QString::fromUtf8(b.tip));
        t->setAutoRaise(true);
        // The action is copied, so the click lambda owns it after the list is gone.
        auto act = b.act;
        connect(t, &QToolButton::clicked, this, [this, act] { navAction(act); });
        h->addWidget(t);
        // Buttons are found by object name when the navigator is updated.
        m_navButtons.insert(b.name, t);
    }
    m_navInfo = new QLabel(m_nav);
    m_navInfo->setObjectName("navInfo");
    h->addSpacing(6);
    h->addWidget(m_navInfo);
    h->addStretch();
    // Sets the buttons' first state.
    updateNavigator();
}

void NaxGrid::navAction(const std::function<void()>& action)
{
    // Without a query the buttons do nothing.
    if (!query()) return;
    // the navigator takes no focus, so the cell editor is still open: its
    // value goes into the row first, as when the operator leaves the cell
    commitEditor();
    // runAction reports a failed action; the buttons are refreshed either way.
    runAction(this, action);
    updateNavigator();
}

void NaxGrid::commitEditor() { static_cast<GridView*>(m_view)->commitEditor(); }

void NaxGrid::dropEditor() { static_cast<GridView*>(m_view)->dropEditor(); }

bool NaxGrid::editorOpen() const { return static_cast<GridView*>(m_view)->openEditor() != nullptr; }

void NaxGrid::onEditorOpened(const QModelIndex& index, QWidget* editor, int trigger)
{
    // a text cell takes no more characters than its column holds, and says so
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // Editors other than line edits get no length limit; a column with no query column gets
        // none either.
        const int col = index.isValid() && query() ? m_model->queryColumn(index.column()) : -1;
        const int max = col >= 0 ? query()->columnMaxLength(col) : 0;
        // The column's caption is passed along with the length limit.
        if (max > 0) limitLength(line, max, m_model->columns()[index.column()].header());
    }
    // a key typed into a cell opened the editor with that key already in it
    if (trigger == QAbstractItemView::AnyKeyPressed) {
        // The typed key already counts as a change of the row.
        editorValueChanged();
        return;
    }
    if (!editor) return;
    // The editor's user property (for a line edit, its text) reports each change to
    // editorValueChanged. UniqueConnection keeps one link if the same editor is reused.
    const QMetaProperty p = editor->metaObject()->userProperty();
    const int slot = metaObject()->indexOfSlot("editorValueChanged()");
    if (p.isValid() && p.hasNotifySignal() && slot >= 0)
        connect(editor, p.notifySignal(), this, metaObject()->method(slot), Qt::UniqueConnection);
}

void NaxGrid::editorValueChanged()
{
    // the row is being changed from the first keystroke on: the indicator
    // shows it, post and cancel apply to it, the close guard sees it
    Query* q = query();
    // Only the first change counts: after it the query is in Edit and later changes return here.
    if (!q || q->state() != Query::State::Browse || !editorOpen()) return;
    const QModelIndex cur = m_view->currentIndex();
    // Only an edit on the query's current row starts that row's edit.
    if (!cur.isValid() || sourceRowOfViewIndex(cur) != q->currentRow()) return;
    // Remembers that typing alone began this edit, for Escape to undo.
    m_editFromEditor = runAction(this, [q] { q->edit(); });
}

void NaxGrid::onEditorClosed(bool reverted)
{
    // Escape in a cell whose typing alone began the row's edit leaves the row as it was
    const bool undo = reverted && m_editFromEditor;
    // The flag is cleared on every close, so it never outlives its editor.
    m_editFromEditor = false;
    Query* q = query();
    // Only an edit that is still open is cancelled; a row already posted stays as it is.
    if (undo && q && q->state() == Query::State::Edit) {
        runAction(this, [q] { q->cancel(); });
        updateNavigator();
    }
}

void NaxGrid::fitColumns()
{
    // Each column as wide as its caption and the first screen of rows whenever
    // the rows are filled (a search, a re-read, a detail following its master,
    // rows that come after the screen opened), within the cap. The first fit
    // sets the width, later ones only widen, so a column does not jump as the
    // operator moves; a column the operator sized keeps his width.
    Query* q = query();
    if (!q) return;
    // measured in the fonts the style sheet gives (bold captions), even before the first show
    m_view->ensurePolished();
    m_header->ensurePolished();
    QAbstractItemModel* vm = m_view->model();
    // At least 1, so the division below never divides by zero.
    const int rowH = qMax(1, m_view->verticalHeader()->defaultSectionSize());
    // A hidden view measures no screen rows, only the kFitRows minimum. For example, a 400-pixel
    // viewport at 20 pixels a row gives 21 rows.
    const int onScreen = m_view->isVisible() ? m_view->viewport()->height() / rowH + 1 : 0;
    // a closed query: the captions alone
    const int n = q->isOpen() ? qMin(vm->rowCount(), qMax(onScreen, kFitRows)) : 0;
    // One pixel for the grid line, when lines are shown.
    const int grid = m_view->showGrid() ? 1 : 0;
    const QScopedValueRollback<bool> own(m_fittingColumns, true);
    // Hidden columns, columns the operator sized, and columns with a set width are skipped.
    for (int c = 0; c < m_model->columnCount(); ++c) {
        // a width the screen gives is its own choice
        if (m_header->isSectionHidden(c) || m_operatorWidths.contains(c) || m_model->columns()[c].width > 0) continue;
        // The caption's width is the floor; each measured cell may widen it.
        int w = m_header->sectionSizeHint(c);
        for (int r = 0; r < n; ++r) w = qMax(w, m_view->sizeHintForIndex(vm->index(r, c)).width() + grid);
        w = qMin(w, kFitMaxWidth);
        // A column fitted before never narrows. If the first fit gave 120 and the new rows need
        // 90, it stays 120; if they need 150, it widens to 150, up to the cap.
        if (m_fittedColumns.contains(c)) w = qMax(w, m_header->sectionSize(c));
        if (w > 0 && w != m_header->sectionSize(c)) m_header->resizeSection(c, w);
        // A fit of the captions alone does not count, so the first fit with rows may still narrow
        // the column.
        if (n > 0) m_fittedColumns.insert(c);
    }
}

// The fields in model column order, which tell whether a saved header state still fits.
QStringList NaxGrid::fieldList() const
{
    QStringList f;
    for (const GridColumn& c : m_model->columns()) f << c.field;
    return f;
}

void NaxGrid::saveHeader()
{
    // The current column is remembered, so syncViewFromQuery can return to it after the reset.
    if (m_view->currentIndex().isValid()) m_lastColumn = m_view->currentIndex().column();
    m_savedHeader = m_header->saveState();
    m_savedFields = m_headerFields;
}

void NaxGrid::restoreHeader()
{
    // the order, widths, hidden columns and sort mark, unless the columns themselves changed
    const QStringList now = fieldList();
    if (!m_savedHeader.isEmpty() && m_savedFields == now) {
        // Sections resized by the restore are not recorded as the operator's widths.
        m_restoringHeader = true;
        m_header->restoreState(m_savedHeader);
        m_restoringHeader = false;
    }
    // The saved state is used once; a later reset without a save restores nothing.
    m_savedHeader.clear();
    m_headerFields = now;
}

int NaxGrid::sourceRowOfViewIndex(const QModelIndex& viewIndex) const
{
    if (!viewIndex.isValid()) return -1;
    if (m_groupRows && viewIndex.model() == m_groupRows) {
        const int r = m_groupRows->proxyRow(viewIndex.row());  // a group line is no row
        // A group line maps to no source row and gives -1.
        return r < 0 ? -1 : m_proxy->mapToSource(m_proxy->index(r, 0)).row();
    }
    return m_proxy->mapToSource(viewIndex).row();
}

QModelIndex NaxGrid::viewIndex(int visibleRow, int column) const
{
    // Without group lines the visible row is the proxy's row.
    if (!m_groupRows) return m_proxy->index(visibleRow, column);
    // a row of a closed group is shown by its group's line
    const int line = m_groupRows->lineOfProxyRow(visibleRow);
    return line < 0 ? QModelIndex() : m_groupRows->index(line, column);
}

void NaxGrid::setViewModel(QAbstractItemModel* model)
{
    QAbstractItemModel* old = m_view->model();
    if (old == model) return;
    // The open editor belongs to the old model, so its value is committed before the switch.
    commitEditor();
    // Only the model the view shows saves and restores the header on its resets.
    disconnect(old, &QAbstractItemModel::modelAboutToBeReset, this, &NaxGrid::saveHeader);
    disconnect(old, &QAbstractItemModel::modelReset, this, &NaxGrid::restoreHeader);
    // setModel gives the view a new selection model; the old one is deleted later.
    QItemSelectionModel* oldSelection = m_view->selectionModel();
    // The header state survives the swap, since the fields stay the same.
    saveHeader();
    m_view->setModel(model);
    restoreHeader();
    if (oldSelection) oldSelection->deleteLater();
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &NaxGrid::saveHeader);
    connect(model, &QAbstractItemModel::modelReset, this, &NaxGrid::restoreHeader);
    // The new selection model needs its own link to the query.
    connect(m_view->selectionModel(), &QItemSelectionModel::currentChanged, this, &NaxGrid::onViewCurrentChanged);
    syncViewFromQuery();
}

void NaxGrid::onGroupRowsReset()
{
    // After a grouping reset, the cursor is placed again and the navigator counts are refreshed.
    syncViewFromQuery();
    updateNavigator();
}

void NaxGrid::toggleGroup(int line)
{
    if (!m_groupRows || !m_groupRows->isGroupLine(line)) return;
    const int col = m_view->currentIndex().isValid() ? m_view->currentIndex().column() : 0;
    // setExpanded resets the group model, which clears the view's current index.
    m_groupRows->setExpanded(line, !m_groupRows->isExpanded(line));
    // the cursor stays on the group's line
    m_syncing = true;
    m_view->selectionModel()->setCurrentIndex(m_groupRows->index(line, col),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_syncing = false;
}

void NaxGrid::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // shown before its rows come: the captions readable all the same
    if (!m_captionsFitted) {
        m_captionsFitted = true;
        fitColumns();
    }
}

void NaxGrid::hideEvent(QHideEvent* event)
{
    // closing the window keeps what was typed in the open cell as a pending change
    commitEditor();
    QWidget::hideEvent(event);
}

void NaxGrid::updateNavigator()
{
    // Until the navigator label exists there is nothing to update.
    if (!m_navInfo) return;
    Query* q = query();
    const int n = visibleRowCount();
    const int i = currentVisibleRow();
    // Shown from 1, as "position / count"; with no current shown row the position is 0.
    m_navInfo->setText(QStringLiteral("%1 / %2").arg(i < 0 ? 0 : i + 1).arg(n));
    // A label of fixed size is not laid out again when its text changes; the
    // window's whole layout would be, at every move of the cursor. As wide as
    // the widest position among this many rows.
    const QString widest = QStringLiteral("%1 / %1").arg(QString(QString::number(n).size(), u'8'));
    const QFontMetrics fm = m_navInfo->fontMetrics();
    const int pad = 2 * (m_navInfo->margin() + m_navInfo->frameWidth());
    const QSize size(qMax(60, fm.horizontalAdvance(widest) + pad + 4), fm.height() + pad);
    // The size is set only when it differs, so an unchanged count costs no layout. For example,
    // 1234 rows are measured as "8888 / 8888".
    if (m_navInfo->minimumSize() != size || m_navInfo->maximumSize() != size) m_navInfo->setFixedSize(size);
    const bool open = q && q->isOpen();
    const bool editing = open && (q->state() == Query::State::Edit || q->state() == Query::State::Insert);
    bool anyEditable = false;
    // Stops at the first editable column.
    for (int c = 0; c < m_model->columnCount() && !anyEditable; ++c) anyEditable = m_model->editable(c);
    // Insert, delete and edit need an open query, a grid that is not read-only, and at least one
    // editable column.
    const bool canEdit = open && !m_options.readOnly && anyEditable;
    const bool hasRow = open && q->rowCount() > 0;
    auto set = [this](const char* name, bool on) {
        if (auto* b = m_navButtons.value(name)) b->setEnabled(on);
    };
    set("navFirst", n > 0 && i != 0);
    set("navPrior", n > 0 && i > 0);
    set("navNext", n > 0 && i < n - 1);
    set("navLast", n > 0 && i != n - 1);
    set("navInsert", canEdit && m_options.allowInsert && !editing);
    set("navDelete", canEdit && m_options.allowDelete && hasRow);
    set("navEdit", canEdit && hasRow && !editing);
    set("navPost", editing);
    set("navCancel", editing);
    set("navRefresh", q != nullptr);
    // each button straight to its final state: a hide after a show would lay
    // out and repaint the whole window on every move of the cursor
    static const QStringList editButtons = {"navInsert", "navDelete", "navEdit", "navPost", "navCancel"};
    // A read-only grid hides the editing buttons; the moving buttons and refresh are always shown.
    for (auto it = m_navButtons.cbegin(); it != m_navButtons.cend(); ++it)
        it.value()->setVisible(!(m_options.readOnly && editButtons.contains(it.key())));
}

void NaxGrid::rebuildFilterEditors()
{
    QStringList names;
    // Editor names are "filter_" plus the field, so an editor keeps its text as long as its field
    // stays.
    for (const GridColumn& c : m_model->columns()) names << QStringLiteral("filter_") + c.field;
    m_header->rebuild(names);
    // re-apply what the editors kept
    m_proxy->clearFilters();
    // The filters are applied per column in model order, matching the editors' indexes.
    for (int i = 0; i < names.size(); ++i)
        if (auto* e = m_header->editor(i); e && !e->text().isEmpty()) m_proxy->setColumnFilter(i, e->text());
}

int NaxGrid::visibleRowCount() const { return m_proxy->rowCount(); }

int NaxGrid::sourceRow(int visibleRow) const
{
    // Rows outside the proxy give -1.
    if (visibleRow < 0 || visibleRow >= m_proxy->rowCount()) return -1;
    return m_proxy->mapToSource(m_proxy->index(visibleRow, 0)).row();
}

QVector<int> NaxGrid::visibleSourceRows() const
{
    QVector<int> rows;
    const int n = m_proxy->rowCount();
    rows.reserve(n);
    const int ins = m_model->insertRow();
    for (int i = 0; i < n; ++i) {
        const int r = sourceRow(i);
        // The appended line is left out; only query rows are listed.
        if (r != ins) rows.append(r);
    }
    return rows;
}

int NaxGrid::visibleRowOf(int source) const
{
    // Source rows out of range, and rows the filter hides, give -1.
    if (source < 0 || source >= m_model->rowCount()) return -1;
    const QModelIndex p = m_proxy->mapFromSource(m_model->index(source, 0));
    return p.isValid() ? p.row() : -1;
}

int NaxGrid::currentVisibleRow() const
{
    Query* q = query();
    if (!q) return -1;
    // While appending, the current row is the appended line.
    if (q->state() == Query::State::Insert) return visibleRowOf(m_model->insertRow());
    return visibleRowOf(q->currentRow());
}

void NaxGrid::setCurrentVisibleRow(int visibleRow)
{
    const int src = sourceRow(visibleRow);
    Query* q = query();
    // The appended line cannot become the query's current row by position.
    if (src < 0 || !q || src == m_model->insertRow()) return;
    // Typed cell text goes into the current row before the move.
    commitEditor();
    q->setCurrentRow(src);  // may post a pending change first (and throw)
    syncViewFromQuery();
    updateNavigator();
}

QVariant NaxGrid::valueAt(int visibleRow, const QString& field) const
{
    const int c = m_model->columnOf(field);
    const int r = sourceRow(visibleRow);
    // A column the grid shows is read through the model.
    if (r >= 0 && c >= 0) return m_model->typedValue(r, c);
    // fields that the grid does not show are read from the query
    Query* q = query();
    const int qc = q ? q->columnIndex(field) : -1;
    return r >= 0 && qc >= 0 ? q->value(r, qc) : QVariant();
}

QString NaxGrid::textAt(int visibleRow, const QString& field) const
{
    Query* q = query();
    const int qc = q ? q->columnIndex(field) : -1;
    // Formatted by the query's kind for the field.
    return Query::displayText(valueAt(visibleRow, field), q ? q->columnKind(qc) : ColumnKind::Text);
}

QVector<int> NaxGrid::visibleColumns() const
{
    QVector<int> cols;
    // Visual order, left to right as on screen, giving logical indexes and skipping hidden ones.
    for (int v = 0; v < m_header->count(); ++v) {
        const int logical = m_header->logicalIndex(v);
        if (logical >= 0 && !m_header->isSectionHidden(logical)) cols.append(logical);
    }
    return cols;
}

QString NaxGrid::caption(int modelColumn) const
{
    // The caption as the header shows it.
    return m_model->headerData(modelColumn, Qt::Horizontal, Qt::DisplayRole).toString();
}

QLineEdit* NaxGrid::filterEditor(const QString& field) const
{
    const int c = m_model->columnOf(field);
    // Unknown fields have no editor.
    return c < 0 ? nullptr : m_header->editor(c);
}

void NaxGrid::setFilterText(const QString& field, const QString& text)
{
    if (auto* e = filterEditor(field)) e->setText(text);  // the editor applies it
}

QString NaxGrid::filterText(const QString& field) const
{
    const int c = m_model->columnOf(field);
    // The filter the proxy applies, not the editor's current text.
    return c < 0 ? QString() : m_proxy->columnFilter(c);
}

void NaxGrid::clearFilter()
{
    // Clearing each editor sends filterEdited, which clears that filter; clearFilters then removes
    // any filter still left.
    for (int i = 0; i < m_model->columnCount(); ++i)
        if (auto* e = m_header->editor(i)) e->clear();
    m_proxy->clearFilters();
    updateNavigator();
}

void NaxGrid::sortBy(const QString& field, Qt::SortOrder order)
{
    const int c = m_model->columnOf(field);
    // sortByColumn sets the header's sort mark and sorts the proxy; unknown fields are ignored.
    if (c >= 0) m_view->sortByColumn(c, order);
}

void NaxGrid::clearSort()
{
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
    // Column -1 returns the proxy to the query's order.
    m_proxy->sort(-1);
}

void NaxGrid::groupBy(const QString& field)
{
    const int c = m_model->columnOf(field);
    // Grouping needs a known field and the group panel option.
    if (c < 0 || !m_options.groupPanel) return;
    QList<int> g = m_proxy->groupColumns();
    // A column already grouped is not added again.
    if (g.contains(c)) return;
    g.append(c);
    m_proxy->setGroupColumns(g);
    // An unsorted proxy never calls lessThan, so the rows are sorted by the first grouped column.
    // Otherwise equal values would not sit together and would form separate groups.
    if (m_proxy->sortColumn() < 0) m_view->sortByColumn(g.first(), Qt::AscendingOrder);
    showGroupLines();
    updateGroupPanel();
}

void NaxGrid::ungroup(const QString& field)
{
    QList<int> g = m_proxy->groupColumns();
    // An empty field ends all grouping. An unknown field removes -1, which matches nothing.
    if (field.isEmpty())
        g.clear();
    else
        g.removeAll(m_model->columnOf(field));
    m_proxy->setGroupColumns(g);
    showGroupLines();
    updateGroupPanel();
}

void NaxGrid::showGroupLines()
{
    // Group lines are shown only while some column is grouped; the view switches between the group
    // model and the proxy.
    if (!m_proxy->groupColumns().isEmpty() && !m_groupRows) {
        m_groupRows = new GroupRowsModel(m_proxy, this);
        connect(m_groupRows, &QAbstractItemModel::modelReset, this, &NaxGrid::onGroupRowsReset);
        setViewModel(m_groupRows);
    } else if (m_proxy->groupColumns().isEmpty() && m_groupRows) {
        setViewModel(m_proxy);
        // Deleted later, since its signals may still be running.
        m_groupRows->deleteLater();
        m_groupRows = nullptr;
    }
}

QStringList NaxGrid::groupedFields() const
{
    QStringList f;
    // Uses value() so a column index out of range gives an empty field.
    for (int c : m_proxy->groupColumns()) f << m_model->columns().value(c).field;
    return f;
}

void NaxGrid::updateGroupPanel()
{
    // one button per grouped column; clicking it ends that grouping
    for (auto* b : m_groupPanel->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) b->deleteLater();
    const QList<int> g = m_proxy->groupColumns();
    // The hint shows only while nothing is grouped.
    m_groupHint->setVisible(g.isEmpty());
    int at = 0;
    for (int c : g) {
        auto* b = new QToolButton(m_groupPanel);
        const QString field = m_model->columns().value(c).field;
        b->setObjectName(QStringLiteral("group_") + field);
        b->setText(caption(c) + QStringLiteral("  \u00D7"));
        connect(b, &QToolButton::clicked, this, [this, field] { ungroup(field); });
        // Buttons go in grouping order, before the hint label and the stretch.
        m_groupLayout->insertWidget(at++, b);
    }
}

void NaxGrid::syncViewFromQuery()
{
    // A sync already under way, or one caused by this grid's own cursor move, is skipped.
    if (m_syncing) return;
    // While syncing is held, the request is only recorded in m_viewSyncPending.
    if (m_viewSyncHeld) {
        m_viewSyncPending = true;
        return;
    }
    m_viewSyncPending = false;
    Query* q = query();
    m_syncing = true;
    const int vr = currentVisibleRow();
    if (vr >= 0) {
        QModelIndex cur = m_view->currentIndex();
        int col = cur.isValid() ? cur.column() : m_lastColumn;  // a reset of the rows keeps the column
        // A remembered column that is out of range or hidden falls back to the first shown column,
        // or to 0 if none is shown.
        if (col < 0 || col >= m_model->columnCount() || m_header->isSectionHidden(col))
            col = visibleColumns().isEmpty() ? 0 : visibleColumns().first();
        const QModelIndex idx = viewIndex(vr, col);
        // The cursor moves only when its row differs, so a column the operator picked on the same
        // row stays.
        if (idx.isValid() && (!cur.isValid() || cur.row() != idx.row())) {
            m_view->selectionModel()->setCurrentIndex(
                idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            m_view->scrollTo(idx);
        }
    } else if (!q || !q->isOpen() || q->rowCount() == 0) {
        m_view->selectionModel()->clearSelection();
    }
    m_syncing = false;
    updateNavigator();
    // Sent on every sync, even when the cursor did not move.
    Q_EMIT currentRowChanged();
}

void NaxGrid::onViewCurrentChanged(const QModelIndex& current, const QModelIndex&)
{
    // Cursor moves made by the grid itself are not sent back to the query.
    if (m_syncing || !current.isValid()) return;
    Query* q = query();
    if (!q) return;
    const int src = sourceRowOfViewIndex(current);
    // The appended line, group lines (-1) and the row already current leave the query alone.
    if (src < 0 || src == m_model->insertRow() || src == q->currentRow()) return;
    m_syncing = true;
    // Moving the query's row may first post a pending change, which can be refused.
    const bool ok = runAction(this, [&] { q->setCurrentRow(src); });
    m_syncing = false;
    if (!ok) {
        // the pending change was refused: stay on the row being edited
        QTimer::singleShot(0, this, &NaxGrid::syncViewFromQuery);
        return;
    }
    updateNavigator();
    Q_EMIT currentRowChanged();
}

void NaxGrid::showFirstIfCurrentHidden()
{
    Query* q = query();
    // Only a browsing, open query is moved; an edit in progress keeps its row.
    if (!q || !q->isOpen() || q->state() != Query::State::Browse) return;
    // If the filter hid the current row, the first shown row becomes current; otherwise the cursor
    // just follows the query.
    if (currentVisibleRow() < 0 && visibleRowCount() > 0)
        runAction(this, [&] { setCurrentVisibleRow(0); });
    else
        syncViewFromQuery();
}

// Moves to the next shown column on screen, wrapping to the first column of the next row; on the
// last cell it stays. For example, with columns on screen [2, 0, 1] and the cursor in column 1, it
// moves to column 2 of the next row.
void NaxGrid::moveToNextCell()
{
    const QModelIndex cur = m_view->currentIndex();
    const QVector<int> cols = visibleColumns();
    if (!cur.isValid() || cols.isEmpty()) return;
    // A current column that is hidden gives -1, so the move goes to the first shown column.
    int pos = cols.indexOf(cur.column());
    int row = cur.row();
    if (pos + 1 < cols.size()) {
        ++pos;
    } else if (row + 1 < m_view->model()->rowCount()) {
        ++row;
        pos = 0;
    } else {
        return;
    }
    m_view->setCurrentIndex(m_view->model()->index(row, cols[pos]));
}

bool NaxGrid::eventFilter(QObject* watched, QEvent* event)
{
    if (m_groupRows && (watched == m_view || watched == m_view->viewport())) {
        // a group line opens and closes with a double click, a click on its
        // mark, Enter, or the keys + - Left Right
        const int line = m_view->currentIndex().row();
        // Enter toggles a group line. Plus and Right open only a closed one; Minus and Left close
        // only an open one. Other keys go on to the view.
        if (event->type() == QEvent::KeyPress && m_groupRows->isGroupLine(line)) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            const bool open = m_groupRows->isExpanded(line);
            if (key == Qt::Key_Return || key == Qt::Key_Enter || ((key == Qt::Key_Plus || key == Qt::Key_Right) && !open) ||
                ((key == Qt::Key_Minus || key == Qt::Key_Left) && open)) {
                toggleGroup(line);
                return true;
            }
        } else if (event->type() == QEvent::MouseButtonDblClick || event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint at = me->position().toPoint();
            const int r = m_view->rowAt(at.y());
            if (me->button() == Qt::LeftButton && m_groupRows->isGroupLine(r)) {
                // The mark ends after 4 pixels of padding, the level's indent of 4 spaces each,
                // and the mark itself. For example, level 1 with 3-pixel spaces and a 10-pixel
                // mark ends at 4 + 12 + 10 = 26.
                const int mark = 4 + m_groupRows->groupLevel(r) * 4 * m_view->fontMetrics().horizontalAdvance(u' ') +
                                 m_view->fontMetrics().horizontalAdvance(QStringLiteral("\u25BC "));
                // A double click anywhere on the line, or a release on the mark, toggles the
                // group.
                if (event->type() == QEvent::MouseButtonDblClick || at.x() <= mark) {
                    toggleGroup(r);
                    return true;
                }
            }
        }
    }
    // With the option on, Enter in the view moves to the next cell instead of starting an edit.
    if (watched == m_view && event->type() == QEvent::KeyPress && m_options.enterMovesToNextCell) {
        auto* ke = static_cast<QKeyEvent*>(event);
        // an open editor takes its own keys: this is the view browsing
        if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
            moveToNextCell();
            return true;
        }
    }
    if (watched == m_header->viewport() && m_options.groupPanel) {
        // dragging a header onto the group panel groups by that column
        if (event->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(event);
            // The pressed column, and where it stood on screen, are kept until the release.
            m_pressedSection = m_header->logicalIndexAt(me->position().toPoint());
            m_pressedVisual = m_pressedSection < 0 ? -1 : m_header->visualIndex(m_pressedSection);
        } else if (event->type() == QEvent::MouseButtonRelease && m_pressedSection >= 0) {
            auto* me = static_cast<QMouseEvent*>(event);
            // The release is tested in global coordinates, since the panel lies outside the
            // header.
            const QPoint inPanel = m_groupPanel->mapFromGlobal(me->globalPosition().toPoint());
            if (m_groupPanel->rect().contains(inPanel)) {
                const int section = m_pressedSection, visual = m_pressedVisual;
                const QString field = m_model->columns().value(section).field;
                // Deferred, so the header finishes its own release handling first.
                QTimer::singleShot(0, this, [this, section, visual, field] {
                    // the header may have moved the section on its way out: put it back
                    const int now = m_header->visualIndex(section);
                    if (now >= 0 && visual >= 0 && now != visual) m_header->moveSection(now, visual);
                    groupBy(field);
                });
            }
            // Any release ends the drag, whether it was over the panel or not.
            m_pressedSection = -1;
        }
    }
    // Events not handled above go on to their target.
    return QWidget::eventFilter(watched, event);
}

void openOrRefresh(Query* query)
{
    if (!query) return;
    // a re-read keeps what the operator typed: the pending change is posted
    // first, and a refused post stops here with the row still in edit
    const auto st = query->state();
    // If the post is refused, neither refresh nor open runs.
    if (st == Query::State::Edit || st == Query::State::Insert) query->post();
    // An open query is re-read; a closed one is opened.
    if (query->isOpen())
        query->refresh();
    else
        query->open();
}

}  // namespace nax::kit
