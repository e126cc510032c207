/*
 * Keeps one process-wide WorkbenchLink that tracks the document query the detail editors follow,
 * and emits currentDocChanged when that query scrolls, closes or is destroyed, or when another one
 * replaces it. Free functions read the key and heading of that query's current row and re-open
 * detail queries for it. FieldBinder carries values both ways between a query's current row and
 * line, text and date editors. Query signals call load(), editor signals call edited(), which
 * edits the row or appends one, and each navigator button runs its action and then reloads. The
 * m_loading and m_inEdit flags keep the two directions from feeding back into each other.
 */
#include "workbench_link.h"

#include "nax_kit.h"
#include "nax_grid.h"
#include "short_date.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLocale>

namespace nax::screens {

using nax::db::Query;

WorkbenchLink* WorkbenchLink::instance()
{
    // Created on first call and never deleted, so it outlives every workbench and editor connected
    // to it.
    static WorkbenchLink* link = new WorkbenchLink;
    return link;
}

void WorkbenchLink::setActive(Query* dsDoc, QWidget* workbench)
{
    // Re-activating the same workbench emits nothing, so editors are not re-read each time its
    // window regains focus.
    if (m_doc == dsDoc && m_workbench == workbench) return;
    // The old query's connections go first; otherwise its scrolls would still announce changes
    // after another workbench took over.
    for (const auto& c : m_conns) disconnect(c);
    m_conns.clear();
    m_doc = dsDoc;
    m_workbench = workbench;
    if (dsDoc) {
        m_conns << connect(dsDoc, &Query::afterScroll, this, &WorkbenchLink::currentDocChanged);
        m_conns << connect(dsDoc, &Query::afterClose, this, &WorkbenchLink::currentDocChanged);
        // Followers learn that the followed document vanished, which neither afterScroll nor
        // afterClose would tell them.
        m_conns << connect(dsDoc, &QObject::destroyed, this, [this] {
            m_doc = nullptr;
            Q_EMIT currentDocChanged();
        });
    }
    // Both signals come after the new pair is stored, so handlers calling doc() or workbench() see
    // the new one.
    Q_EMIT activeChanged();
    Q_EMIT currentDocChanged();
}

void setActiveWorkbenchDoc(Query* dsDoc, QWidget* workbench) { WorkbenchLink::instance()->setActive(dsDoc, workbench); }
Query* activeWorkbenchDoc() { return WorkbenchLink::instance()->doc(); }
QWidget* activeWorkbench() { return WorkbenchLink::instance()->workbench(); }

bool activeDocKey(DocKey& key)
{
    // Resetting first means that when there is no document, all three parts stay null.
    key = DocKey();
    Query* d = activeWorkbenchDoc();
    if (!d || !d->isOpen() || d->currentRow() < 0) return false;
    const int r = d->currentRow();
    key.data_doc = d->value(r, d->columnIndex(QStringLiteral("data_doc")));
    key.tip_doc = d->value(r, d->columnIndex(QStringLiteral("tip_doc")));
    key.nr_doc = d->value(r, d->columnIndex(QStringLiteral("nr_doc")));
    // A current row with any key part null counts as no document, though `key` still holds the
    // parts read.
    return !key.data_doc.isNull() && !key.tip_doc.isNull() && !key.nr_doc.isNull();
}

QString activeDocHeading()
{
    Query* d = activeWorkbenchDoc();
    if (!d || !d->isOpen() || d->currentRow() < 0) return QString();
    const int r = d->currentRow();
    auto text = [&](const char* f) {
        const QVariant v = d->value(r, d->columnIndex(QString::fromLatin1(f)));
        return v.isNull() ? QString() : v.toString();
    };
    const QVariant dv = d->value(r, d->columnIndex(QStringLiteral("data_doc")));
    // data_doc may arrive as a timestamp or as a date; only the date part is shown.
    const QDate date = dv.typeId() == QMetaType::QDateTime ? dv.toDateTime().date() : dv.toDate();
    const QString dateText = nax::shortDate(date);
    // Null parts become empty text, e.g. "FactCI nr.1007, din " + short date + ", " + partner
    // name.
    return text("tip_doc") + QStringLiteral(" nr.") + text("nr_doc") + QStringLiteral(", din ") + dateText +
           QStringLiteral(", ") + text("partener");
}

QLabel* makeDocHeadingLabel(QWidget* owner)
{
    auto* label = new QLabel(owner);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

void readForActiveDoc(Query* query)
{
    DocKey k;
    // The result is ignored: without a document the three parameters are set to null.
    activeDocKey(k);
    query->setParam("data_doc", k.data_doc);
    query->setParam("tip_doc", k.tip_doc);
    query->setParam("nr_doc", k.nr_doc);
    nax::kit::openOrRefresh(query);
}

void followActiveDoc(QWidget* editor, FieldBinder* binder, std::function<void()> reread)
{
    // The editor is the connection's context, so the connection ends when the editor is destroyed.
    QObject::connect(WorkbenchLink::instance(), &WorkbenchLink::currentDocChanged, editor,
                     nax::kit::guarded(editor, [editor, binder, reread = std::move(reread)] {
                         Query* q = binder->query();
                         if (!q->isOpen()) return;
                         const auto st = q->state();
                         if (st == Query::State::Edit || st == Query::State::Insert) {
                             // When posting fails, cancel leaves edit or insert state, so the
                             // re-read does not carry the typed change over to another document.
                             if (!nax::kit::runAction(editor, [binder] { binder->post(); })) q->cancel();
                         }
                         nax::kit::runAction(editor, reread);
                     }));
}

// ---------------------------------------------------------------- FieldBinder

namespace {
// the date editor's lowest date stands for "no date"
const QDate kNoDate(1900, 1, 1);
}  // namespace

FieldBinder::FieldBinder(Query* query, QWidget* owner) : QObject(owner), m_query(query), m_owner(owner)
{
    auto reload = [this] { load(); };
    // Any of the four query signals refills every bound editor; guarded() ties the reload to the
    // owner widget.
    connect(query, &Query::afterScroll, this, nax::kit::guarded(owner, reload));
    connect(query, &Query::rowsReset, this, nax::kit::guarded(owner, reload));
    connect(query, &Query::stateChanged, this, nax::kit::guarded(owner, reload));
    connect(query, &Query::rowChanged, this, nax::kit::guarded(owner, reload));
}

void FieldBinder::bind(QLineEdit* editor, const QString& field, bool readOnly)
{
    m_bindings.append({editor, field, readOnly});
    editor->setReadOnly(readOnly);
    // textEdited fires only on typing, not on setText, so load() cannot echo into the query here;
    // the other two editors need m_loading for that.
    if (!readOnly)
        connect(editor, &QLineEdit::textEdited, this, nax::kit::guarded(m_owner, [this, field](const QString& t) {
            edited(field, t.isEmpty() ? QVariant() : QVariant(t));
        }));
}

void FieldBinder::bind(QPlainTextEdit* editor, const QString& field)
{
    m_bindings.append({editor, field, false});
    connect(editor, &QPlainTextEdit::textChanged, this, nax::kit::guarded(m_owner, [this, editor, field] {
        // textChanged also fires on setPlainText, so writes made by load() are dropped here.
        if (m_loading) return;
        const QString t = editor->toPlainText();
        edited(field, t.isEmpty() ? QVariant() : QVariant(t));
    }));
}

void FieldBinder::bind(QDateEdit* editor, const QString& field)
{
    m_bindings.append({editor, field, false});
    // Dates before kNoDate cannot be chosen; the minimum itself shows the blank special text and
    // is stored as null.
    editor->setMinimumDate(kNoDate);
    editor->setSpecialValueText(QStringLiteral(" "));
    editor->setCalendarPopup(true);
    nax::useShortDateFormat(editor);
    connect(editor, &QDateEdit::dateChanged, this, nax::kit::guarded(m_owner, [this, field](const QDate& d) {
        if (m_loading) return;
        edited(field, d == kNoDate ? QVariant() : QVariant(d));
    }));
}

QVariant FieldBinder::current(const QString& field) const
{
    if (!m_query->isOpen() || m_query->columnIndex(field) < 0) return QVariant();
    const auto st = m_query->state();
    // Browsing with no current row yields null, so editors clear; in edit or insert the pending
    // row is shown.
    if (st != Query::State::Edit && st != Query::State::Insert && m_query->currentRow() < 0) return QVariant();
    return m_query->value(field);
}

void FieldBinder::load()
{
    // edited() calls load() itself once it clears m_inEdit.
    if (m_inEdit) return;  // the editor being typed into already shows the value
    m_loading = true;
    for (const Binding& b : m_bindings) {
        const QVariant v = current(b.field);
        if (auto* e = qobject_cast<QLineEdit*>(b.editor)) {
            // the column's size is known once the query has run
            const int max = m_query->columnMaxLength(m_query->columnIndex(b.field));
            if (!b.readOnly && max > 0) nax::kit::limitLength(e, max, m_query->fieldLabel(b.field));
            const QString t = v.isNull() ? QString() : v.toString();
            // Setting only changed text keeps the cursor of an unchanged field where it is.
            if (e->text() != t) e->setText(t);
        } else if (auto* m = qobject_cast<QPlainTextEdit*>(b.editor)) {
            const QString t = v.isNull() ? QString() : v.toString();
            if (m->toPlainText() != t) m->setPlainText(t);
        } else if (auto* d = qobject_cast<QDateEdit*>(b.editor)) {
            QDate date = v.typeId() == QMetaType::QDateTime ? v.toDateTime().date() : v.toDate();
            // A null or invalid date shows as kNoDate, which displays blank.
            d->setDate(date.isValid() ? date : kNoDate);
        }
    }
    m_loading = false;
    // Read-only state and navigator are updated from the loaded row before the screen's hook runs.
    updateReadOnly();
    updateNavigator();
    if (onLoaded) onLoaded();
}

void FieldBinder::updateReadOnly()
{
    // without a row and without new rows there is nothing to type into
    const auto st = m_query->state();
    const bool editing = st == Query::State::Edit || st == Query::State::Insert;
    // E.g. an open, empty query in browse state is editable only with allowInsert, since typing
    // then starts a row.
    const bool can = m_query->isOpen() && (editing || m_query->currentRow() >= 0 || allowInsert);
    for (const Binding& b : m_bindings) {
        const bool ro = b.readOnly || !can;
        if (auto* e = qobject_cast<QLineEdit*>(b.editor)) e->setReadOnly(ro);
        else if (auto* m = qobject_cast<QPlainTextEdit*>(b.editor)) m->setReadOnly(ro);
        else if (auto* d = qobject_cast<QDateEdit*>(b.editor)) d->setReadOnly(ro);
    }
}

void FieldBinder::edited(const QString& field, const QVariant& value)
{
    // setValue emits query signals that call load(); m_inEdit makes those return early and stops
    // nested edits.
    if (m_loading || m_inEdit) return;
    m_inEdit = true;
    const bool ok = nax::kit::runAction(m_owner, [&] {
        const auto st = m_query->state();
        // E.g. an empty query with allowInsert: the first keystroke appends a row, onNewRecord
        // fills its key, then the field is set; without allowInsert the DbError goes to runAction.
        if (st == Query::State::Browse && m_query->currentRow() < 0) {
            if (!allowInsert) throw nax::db::DbError(QStringLiteral("Nu aveti inregistrari."));
            append();
        }
        m_query->setValue(field, value);
    });
    m_inEdit = false;
    Q_UNUSED(ok);
    // Called whether or not the action succeeded.
    load();  // on failure this shows what the row really holds
}

void FieldBinder::post()
{
    const auto st = m_query->state();
    // With nothing pending there is no post and afterPost is not called.
    if (st != Query::State::Edit && st != Query::State::Insert) return;
    m_query->post();
    if (afterPost) afterPost();
}

void FieldBinder::append()
{
    // A pending change is posted first; if that throws, no row is appended.
    post();
    m_query->append();
    try {
        if (onNewRecord) onNewRecord();
    } catch (...) {
        // A failing onNewRecord cancels the new row, so the query is not left inserting a row
        // without its key, then the error goes on to the caller.
        m_query->cancel();
        throw;
    }
    load();
}

QWidget* FieldBinder::makeNavigator(const QStringList& buttons, QWidget* parent)
{
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("navigator"));
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(1);
    struct B {
        const char* name;
        const char* text;
        const char* tip;
        std::function<void()> act;
    };
    Query* q = m_query;
    const QList<B> all = {
        {"first", "|\u25C0", "Prima inregistrare", [q] { q->first(); }},
        {"prior", "\u25C0", "Inregistrarea anterioara", [q] { q->prior(); }},
        {"next", "\u25B6", "Inregistrarea urmatoare", [q] { q->next(); }},
        {"last", "\u25B6|", "Ultima inregistrare", [q] { q->last(); }},
        {"insert", "+", "Adauga", [this] { append(); }},
        {"delete", "\u2212", "Sterge",
         [this, q] {
             if (nax::kit::confirm(m_owner, QStringLiteral("Stergeti inregistrarea?"))) q->deleteRow();
         }},
        {"edit", "\u270E", "Modifica", [q] { q->edit(); }},
        {"post", "\u2713", "Salveaza (commit)", [this] { post(); }},
        {"cancel", "\u2717", "Renunta (cancel)", [q] { q->cancel(); }},
        {"refresh", "\u21BB", "Reincarca",
         [this, q] {
             post();  // what the operator typed is saved, not dropped by the re-read
             if (refresh) refresh();
             else nax::kit::openOrRefresh(q);
         }},
    };
    // Buttons follow the order of `all`, whatever the order of `buttons`; unknown names are
    // ignored.
    for (const B& b : all) {
        const QString name = QString::fromLatin1(b.name);
        if (!buttons.contains(name)) continue;
        auto* t = new QToolButton(bar);
        // E.g. "first" becomes "navFirst".
        t->setObjectName(QStringLiteral("nav") + name.left(1).toUpper() + name.mid(1));
        t->setText(QString::fromUtf8(b.text));
        t->setToolTip(QString::fromUtf8(b.tip));
        t->setAutoRaise(true);
        auto act = b.act;
        connect(t, &QToolButton::clicked, this, nax::kit::guarded(m_owner, [this, act] {
            nax::kit::runAction(m_owner, act);
            // The reload runs even after a failed action, so editors and button states match the
            // query.
            load();
        }));
        h->addWidget(t);
        m_nav.insert(name, t);
    }
    h->addStretch();
    updateNavigator();
    return bar;
}

void FieldBinder::updateNavigator()
{
    if (m_nav.isEmpty()) return;
    const bool open = m_query->isOpen();
    const auto st = m_query->state();
    const bool editing = st == Query::State::Edit || st == Query::State::Insert;
    const bool hasRow = open && m_query->currentRow() >= 0;
    // E.g. n = 3: at i = 0 first and prior are off and next and last are on; at i = 2 it is the
    // reverse. A closed query gives n = 0 and disables all four.
    const int n = open ? m_query->rowCount() : 0, i = m_query->currentRow();
    auto set = [this](const char* name, bool on) {
        if (auto* b = m_nav.value(QString::fromLatin1(name))) b->setEnabled(on);
    };
    set("first", n > 0 && i > 0);
    set("prior", n > 0 && i > 0);
    set("next", n > 0 && i < n - 1);
    set("last", n > 0 && i < n - 1);
    set("insert", open && !editing);
    set("delete", hasRow && !editing);
    set("edit", hasRow && !editing);
    set("post", editing);
    set("cancel", editing);
    set("refresh", true);
}

}  // namespace nax::screens
