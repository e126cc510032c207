/*
 * An in-memory table model of text rows with named columns, kept sorted by data_creare and then
 * id. A row is built in m_pending between append() and post(), and each value is clipped by cut()
 * to its column width. post() inserts the row at its sorted place with the model's insert signals,
 * so attached views update. close() resets the model and refuses appends until open().
 */
#include "msg_list_table.h"

#include <algorithm>

namespace nax::anaf {

QList<MsgListTable::Column> MsgListTable::standardColumns()
{
    // Widths are counted in code points.
    return {{QStringLiteral("data_creare"), 40}, {QStringLiteral("cif"), 50},
            {QStringLiteral("id_solicitare"), 50}, {QStringLiteral("detalii"), 1000},
            {QStringLiteral("tip"), 50}, {QStringLiteral("id"), 50}};
}

MsgListTable::MsgListTable(QObject* parent) : MsgListTable(standardColumns(), parent) {}

MsgListTable::MsgListTable(const QList<Column>& columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(columns)
{
    // The sort keys are resolved once. A key stays -1 when the column list lacks it, and lessThan
    // then skips that key.
    m_keyDataCreare = columnIndex(QStringLiteral("data_creare"));
    m_keyId = columnIndex(QStringLiteral("id"));
}

// A linear search that ignores case; the first match wins.
int MsgListTable::columnIndex(const QString& name) const
{
    for (int i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].name.compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

void MsgListTable::open()
{
    // Rows are left as they are and no model signal is sent.
    m_open = true;
}

void MsgListTable::close()
{
    beginResetModel();
    m_rows.clear();
    m_pending.clear();
    m_appending = false;
    m_open = false;
    endResetModel();
}

QString MsgListTable::value(int row, const QString& column) const
{
    const int c = columnIndex(column);
    if (c < 0) throw MsgListError(QStringLiteral("Campul %1 nu exista in tabela.").arg(column));
    if (row < 0 || row >= m_rows.size()) throw MsgListError(QStringLiteral("Randul %1 nu exista.").arg(row));
    return m_rows[row][c];
}

QStringList MsgListTable::row(int row) const
{
    if (row < 0 || row >= m_rows.size()) throw MsgListError(QStringLiteral("Randul %1 nu exista.").arg(row));
    return m_rows[row];
}

// Discards any row already pending without posting it, and starts one empty string per column.
void MsgListTable::append()
{
    if (!m_open) throw MsgListError(QStringLiteral("Tabela nu este deschisa."));
    m_pending = QStringList();
    for (int i = 0; i < m_columns.size(); ++i) m_pending << QString();
    m_appending = true;
}

void MsgListTable::setValue(const QString& column, const QString& text)
{
    const int c = columnIndex(column);
    if (c < 0) throw MsgListError(QStringLiteral("Campul %1 nu exista in tabela.").arg(column));
    if (!m_appending) throw MsgListError(QStringLiteral("Tabela nu este in modul adaugare."));
    m_pending[c] = cut(text, m_columns[c].width);
}

bool MsgListTable::lessThan(const QStringList& a, const QStringList& b) const
{
    // Plain string comparison, with no date parsing. With both keys absent every row compares
    // equal, so rows stay in posting order.
    if (m_keyDataCreare >= 0 && a[m_keyDataCreare] != b[m_keyDataCreare])
        return a[m_keyDataCreare] < b[m_keyDataCreare];
    if (m_keyId >= 0) return a[m_keyId] < b[m_keyId];
    return false;
}

void MsgListTable::post()
{
    if (!m_appending) return;
    // after every row with an equal or smaller key: posting order stays among equals
    const auto it = std::upper_bound(m_rows.begin(), m_rows.end(), m_pending,
                                     [this](const QStringList& a, const QStringList& b) { return lessThan(a, b); });
    // For keys [A, B, B, C], a new B gives at = 3, after both existing B rows.
    const int at = int(it - m_rows.begin());
    beginInsertRows(QModelIndex(), at, at);
    m_rows.insert(at, m_pending);
    m_pending.clear();
    m_appending = false;
    endInsertRows();
}

void MsgListTable::cancel()
{
    // The model never saw the pending row, so no signal is needed.
    m_pending.clear();
    m_appending = false;
}

// A negative width means no limit. A surrogate pair counts as one point. With width 2 and "a" +
// emoji + "b": i = 0 makes points 1, i = 1 skips the pair and makes points 2, then at i = 3 the
// function returns left(3), which is "a" plus the emoji.
QString MsgListTable::cut(const QString& text, int width)
{
    if (width < 0) return text;
    int points = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (points == width) return text.left(i);
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++points;
    }
    return text;
}

int MsgListTable::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int MsgListTable::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant MsgListTable::data(const QModelIndex& index, int role) const
{
    // isValid() already excludes negative rows.
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= m_columns.size()) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::ToolTipRole)
        return m_rows[index.row()][index.column()];
    return {};
}

QVariant MsgListTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < m_columns.size() ? QVariant(m_columns[section].name) : QVariant();
    // Vertical headers number the rows from 1.
    return section + 1;
}

}  // namespace nax::anaf
