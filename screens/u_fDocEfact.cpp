/*
 * Edits the doc_efact row of the current document through a query keyed by data_doc, tip_doc and
 * nr_doc, with a field binder tying one editor per column to that query. The two field tables
 * become two form columns of line, text and date editors, each recorded in m_editors. run() reads
 * the row for the active document and then refreshes the heading label. It runs on every
 * non-spontaneous show, on the navigator's refresh, and through the callback given to
 * followActiveDoc. A new row takes its key from the query's current parameters, so an insert fails
 * until a document has been read.
 */
#include "u_fDocEfact.h"

#include "u_dmCon.h"
#include "nax_grid.h"

#include "ui_u_fDocEfact.h"

#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QShowEvent>

TfDocEfact* fDocEfact = nullptr;

using nax::db::DbError;
using nax::db::Query;

namespace {

// One entry of a form column. field is the doc_efact column, or nullptr for a Heading, which only
// adds a bold underlined caption row. kind picks the editor: a line edit, a three-line text box or
// a date edit.
struct FieldDef {
    const char* field;
    const char* caption;
    enum Kind { Heading, Line, Memo, Date } kind;
};

// two columns on the screen, as the operator reads an invoice
const FieldDef kLeft[] = {
    {nullptr, "Referinte", FieldDef::Heading},
    {"ref_cumparator_bt10", "Referinta cumparatorului (BT-10)", FieldDef::Line},
    {"ref_proiect_bt11", "Referinta proiectului (BT-11)", FieldDef::Line},
    {"ref_contract_bt12", "Referinta contractului (BT-12)", FieldDef::Line},
    {"ref_comanda_bt13", "Referinta comenzii (BT-13)", FieldDef::Line},
    {"ref_disp_vanz_bt14", "Referinta dispozitiei de vanzare (BT-14)", FieldDef::Line},
    {"ref_aviz_receptie_bt15", "Referinta avizului de receptie (BT-15)", FieldDef::Line},
    {"ref_aviz_exped_bt16", "Referinta avizului de expeditie (BT-16)", FieldDef::Line},
    {"ref_cerere_of_lot_bt17", "Referinta cererii de oferta sau a lotului (BT-17)", FieldDef::Line},
    {"ref_id_obiect_facturat_bt18", "Identificatorul obiectului facturat (BT-18)", FieldDef::Line},
};
// In the right column the payment terms are the only Memo and the previous invoice's issue date
// (BT-26, stored in ref_fact_ant_bt26) is the only Date. The left column holds Line entries only.
const FieldDef kRight[] = {
    {"ref_contabila_cumparator_bt19", "Referinta contabila a cumparatorului (BT-19)", FieldDef::Line},
    {"termeni_de_plata_bt20", "Termeni de plata (BT-20)", FieldDef::Memo},
    {"ref_fact_ant_bt25", "Referinta la o factura anterioara(BT-25)", FieldDef::Line},
    {"ref_fact_ant_bt26", "Data de emitere a facturii anterioare(BT-26)", FieldDef::Date},
    {nullptr, "Contactul cumparatorului", FieldDef::Heading},
    {"cump_punct_contact_bt56", "Numele persoanei / Denumirea (BT-56)", FieldDef::Line},
    {"cump_tel_contact_bt57", "Numarul de telefon (BT-57)", FieldDef::Line},
    {"cump_email_contact_bt58", "E-mail (BT-58)", FieldDef::Line},
};

}  // namespace

TfDocEfact::TfDocEfact(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfDocEfact)
{
    ui->setupUi(this);

    // Without a data module the query starts with no connection; FormShow attaches conNax before
    // the first read.
    dsDocEfact = new Query(dmCon ? dmCon->conNax : nullptr,
                           "select * from doc_efact where data_doc = :data_doc and tip_doc = :tip_doc and nr_doc = "
                           ":nr_doc ;",
                           this);
    dsDocEfact->setObjectName("dsDocEfact");
    // Written rows go to doc_efact and are found there by data_doc, tip_doc and nr_doc.
    dsDocEfact->setUpdateTable("doc_efact", {"data_doc", "tip_doc", "nr_doc"});

    LabelPartDoc = nax::screens::makeDocHeadingLabel(this);
    LabelPartDoc->setObjectName("LabelPartDoc");
    ui->layoutBody->addWidget(LabelPartDoc);

    binder = new nax::screens::FieldBinder(dsDocEfact, this);
    binder->allowInsert = true;
    // An inserted row copies its key from the parameters of the last read. If any of the three is
    // null, DbError is raised instead of leaving a row with no document key.
    binder->onNewRecord = [this] {
        // the new row belongs to the document the editor shows
        const QVariant d = dsDocEfact->param("data_doc"), t = dsDocEfact->param("tip_doc"),
                       n = dsDocEfact->param("nr_doc");
        if (d.isNull() || t.isNull() || n.isNull())
            throw DbError(QStringLiteral("Nu exista un document curent in lista de facturi."));
        dsDocEfact->setValue("data_doc", d);
        dsDocEfact->setValue("tip_doc", t);
        dsDocEfact->setValue("nr_doc", n);
    };
    // Refreshing through run() re-reads the row and also updates the heading label.
    binder->refresh = [this] { run(); };
    DBNavigator1 = binder->makeNavigator({"insert", "delete", "post", "cancel", "refresh"}, this);
    DBNavigator1->setObjectName("DBNavigator1");
    ui->layoutBody->addWidget(DBNavigator1);

    auto* columns = new QHBoxLayout;
    auto build = [this, columns](const FieldDef* defs, int n) {
        auto* form = new QFormLayout;
        for (int i = 0; i < n; ++i) {
            const FieldDef& d = defs[i];
            if (d.kind == FieldDef::Heading) {
                auto* l = new QLabel(QString::fromUtf8(d.caption), this);
                QFont f = l->font();
                f.setBold(true);
                f.setUnderline(true);
                l->setFont(f);
                form->addRow(l);
                continue;
            }
            const QString field = QString::fromLatin1(d.field);
            QWidget* e = nullptr;
            if (d.kind == FieldDef::Line) {
                auto* le = new QLineEdit(this);
                binder->bind(le, field);
                e = le;
            } else if (d.kind == FieldDef::Memo) {
                auto* m = new QPlainTextEdit(this);
                // The height is three text lines plus 12 pixels; for example, a 16-pixel line
                // spacing gives 60 pixels.
                m->setFixedHeight(m->fontMetrics().lineSpacing() * 3 + 12);
                binder->bind(m, field);
                e = m;
            } else {
                auto* de = new QDateEdit(this);
                binder->bind(de, field);
                e = de;
            }
            e->setObjectName(field);
            // Only real columns enter m_editors, so editorOf returns nullptr for heading captions
            // and for unknown names.
            m_editors.insert(field, e);
            form->addRow(QString::fromUtf8(d.caption), e);
        }
        columns->addLayout(form, 1);
    };
    // Each table becomes one QFormLayout added with stretch 1, so the two columns share the extra
    // width equally.
    build(kLeft, int(std::size(kLeft)));
    build(kRight, int(std::size(kRight)));
    ui->layoutBody->addLayout(columns);
    ui->layoutBody->addStretch();

    nax::kit::installCloseGuard(this, dsDocEfact, QStringLiteral("Apasati commit sau cancel."));
    nax::screens::followActiveDoc(this, binder, [this] { run(); });
}

TfDocEfact::~TfDocEfact() { delete ui; }

void TfDocEfact::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window,
    // so they do not re-read the row.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfDocEfact::FormShow()
{
    if (!dsDocEfact->connection() && dmCon) dsDocEfact->setConnection(dmCon->conNax);
    run();
}

void TfDocEfact::run()
{
    // The heading is set after the read, so it names the document whose row is now shown.
    nax::screens::readForActiveDoc(dsDocEfact);
    dsDocEfactAfterExecute();
}

void TfDocEfact::dsDocEfactAfterExecute()
{
    // With plain text, a heading containing < or & shows literally instead of being parsed as rich
    // text.
    LabelPartDoc->setTextFormat(Qt::PlainText);  // data, not markup
    LabelPartDoc->setText(nax::screens::activeDocHeading());
}
