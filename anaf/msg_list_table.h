#pragma once
// The in-memory SPV message list: the rows that TfProcAnaf::ListaMesajeToDs
// takes from a list answer, shown by the workbench's grids.
//
// Text columns with a width in characters (longer text is cut at a character
// boundary). Rows are built like a dataset's: append(), setValue() per
// column, post() (or cancel()). The model presents them ordered by
// data_creare, then id (when the table has those columns); rows with equal
// keys keep the order they were posted in, and duplicates are allowed.
// close() empties the table; a closed table refuses new rows until open().

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace nax::anaf {

class MsgListError : public std::runtime_error {
public:
    explicit MsgListError(const QString& m) : std::runtime_error(m.toStdString()), m_message(m) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

class MsgListTable : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString name;
        int width;  // characters (code points)
    };

    // data_creare 40, cif 50, id_solicitare 50, detalii 1000, tip 50, id 50
    static QList<Column> standardColumns();

    explicit MsgListTable(QObject* parent = nullptr);
    explicit MsgListTable(const QList<Column>& columns, QObject* parent = nullptr);

    QList<Column> columns() const { return m_columns; }
    int columnIndex(const QString& name) const;  // -1 when absent
    bool hasColumn(const QString& name) const { return columnIndex(name) >= 0; }

    bool isOpen() const { return m_open; }
    void open();   // no-op when open
    void close();  // drops every row

    int count() const { return int(m_rows.size()); }
    // Row in presentation order (data_creare, id).
    QString value(int row, const QString& column) const;
    QStringList row(int row) const;

    // Row under construction; an unknown column raises
    // "Campul <name> nu exista in tabela."
    void append();
    void setValue(const QString& column, const QString& text);
    void post();
    void cancel();
    bool isAppending() const { return m_appending; }

    // Text cut to at most `width` code points, never inside a surrogate pair.
    static QString cut(const QString& text, int width);

    // ---- model
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    bool lessThan(const QStringList& a, const QStringList& b) const;

    QList<Column> m_columns;
    QList<QStringList> m_rows;  // kept in presentation order
    QStringList m_pending;
    bool m_open = false;
    bool m_appending = false;
    int m_keyDataCreare = -1;
    int m_keyId = -1;
};

}  // namespace nax::anaf
