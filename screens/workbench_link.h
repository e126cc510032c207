#pragma once
// Which workbench the detail editors follow, and the small data-bound editor
// kit those editors share.
//
// Both workbench windows (certificate and token mode) register their document
// query when they become the active window:
//     nax::screens::setActiveWorkbenchDoc(dsDoc, this);
// The editors ("Alte informatii", "Adresa Livrare") then show the current
// document of the workbench activated last and re-read when its current row
// changes, also while they are open.

#include "pg_dataset.h"

#include <QDateEdit>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace nax::screens {

class WorkbenchLink : public QObject {
    Q_OBJECT
public:
    static WorkbenchLink* instance();

    void setActive(nax::db::Query* dsDoc, QWidget* workbench);
    nax::db::Query* doc() const { return m_doc; }
    QWidget* workbench() const { return m_workbench; }

Q_SIGNALS:
    // another workbench (or none) became the one followed
    void activeChanged();
    // the followed workbench's current document may be another one: its row
    // moved, its list was re-read or closed, or another workbench became active
    void currentDocChanged();

private:
    QPointer<nax::db::Query> m_doc;
    QPointer<QWidget> m_workbench;
    QList<QMetaObject::Connection> m_conns;
};

// Called by a workbench each time its window becomes active.
void setActiveWorkbenchDoc(nax::db::Query* dsDoc, QWidget* workbench);
nax::db::Query* activeWorkbenchDoc();
QWidget* activeWorkbench();

// The key of the followed workbench's current document; false when there is none.
struct DocKey {
    QVariant data_doc, tip_doc, nr_doc;
};
bool activeDocKey(DocKey& key);

// The heading of a detail editor: type, " nr.", number, ", din ", date in the
// system's short format, ", ", partner; empty without a current document.
QString activeDocHeading();

// ---- what every detail editor does with the followed document

class FieldBinder;

// The bold label a detail editor shows activeDocHeading() in.
QLabel* makeDocHeadingLabel(QWidget* owner);

// Reads a detail query (parameters data_doc, tip_doc, nr_doc) again for the
// followed workbench's current document; with none, it reads no row.
void readForActiveDoc(nax::db::Query* query);

// Re-reads the editor with reread() whenever the followed document changes;
// a pending change is posted first (or dropped when posting fails), since it
// belongs to the document it was typed for. Nothing happens before the
// binder's query is first opened.
void followActiveDoc(QWidget* editor, FieldBinder* binder, std::function<void()> reread);

// ---- data-bound editors

// Binds editors to columns of a query's current row: they show the row (or
// the pending change), and typing puts the row in edit, or starts a new row
// when the query has none and new rows are allowed. Empty text is stored as null.
class FieldBinder : public QObject {
    Q_OBJECT
public:
    FieldBinder(nax::db::Query* query, QWidget* owner);

    void bind(QLineEdit* editor, const QString& field, bool readOnly = false);
    void bind(QPlainTextEdit* editor, const QString& field);
    void bind(QDateEdit* editor, const QString& field);

    // a new row may be started by typing into an empty query
    bool allowInsert = false;
    // a new row was started (the screen fills its key)
    std::function<void()> onNewRecord;
    // a change was written (called after every successful post made here)
    std::function<void()> afterPost;
    // the editors were filled again
    std::function<void()> onLoaded;

    // The navigator bar: buttons by name among "first", "prior", "next", "last",
    // "insert", "delete", "edit", "post", "cancel", "refresh"; object names nav<Name>.
    QWidget* makeNavigator(const QStringList& buttons, QWidget* parent);
    std::function<void()> refresh;  // what the refresh button does

    // Posting and new rows as the navigator does them (with the hooks above).
    void post();
    void append();

    void load();
    nax::db::Query* query() const { return m_query; }

private:
    struct Binding {
        QWidget* editor;
        QString field;
        bool readOnly;
    };
    void edited(const QString& field, const QVariant& value);
    void updateNavigator();
    void updateReadOnly();
    QVariant current(const QString& field) const;

    nax::db::Query* m_query;
    QWidget* m_owner;
    QList<Binding> m_bindings;
    QHash<QString, QToolButton*> m_nav;
    bool m_loading = false;
    bool m_inEdit = false;
};

}  // namespace nax::screens
