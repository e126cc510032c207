/*
 * A Qt window that lists the documents due for electronic invoicing and moves them to and from the
 * tax authority's e-invoice service. Its visible "Facturi" tab searches a date range and shows the
 * current document's lines, its downloaded answers and a log. Its buttons send one or all
 * documents, check upload states, validate, render PDFs and open stored answers. Every remote call
 * goes through fProcAnaf, in its API variant when tokenMode() holds and its plain variant
 * otherwise. A send takes the document's upload lock and mark and judges the row again as the
 * database holds it before uploading. The send-all walk checks states first, then uploads due
 * rows, making the next XML ahead on a second session and waiting out the call limit once per row.
 */
#include "efact_workbench.h"

#include "gui_wait.h"

#include "msg_list_table.h"
#include "nax_settings.h"
#include "nax_ui.h"
#include "nax_walk.h"
#include "qt_romanian.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"
#include "xlsx_export.h"
#include "zip_reader.h"

#include "u_fAdresaLivrare.h"
#include "u_fDocEfact.h"
#include "u_fPartenerArticolCpv.h"
#include "u_fRetransmitereXML.h"
#include "upload_lock.h"
#include "workbench_link.h"
#include "xml_stamp.h"

#include "atomic_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include <stdexcept>

using nax::db::Query;
using nax::kit::GridOptions;
using nax::kit::NaxGrid;

namespace {

// The main list: documents dated between the two parameters that ButtonCautaClick binds, newest
// date first, then by type and number descending within a date.
const char* const kSqlDoc =
    "select * from view_efact_doc_de_trimis where data_doc between :pDataIncep and :pDataSfarsit "
    "order by data_doc desc, tip_doc desc, nr_doc desc ;";
// One row of the same view, found by the full document key; readDoc uses it to judge a document by
// what the database holds now instead of by the grid's older row.
const char* const kSqlDocUnu =
    "select * from view_efact_doc_de_trimis where data_doc = :data_doc and tip_doc = :tip_doc "
    "and nr_doc = :nr_doc ;";
// what the sending of all judges a document by when it reads it again
const char* const kSqlDocDeTrimis =
    "select motiv_netransmitere, data_anulare, data_listare, index_incarcare, stare, da_nu_persoana_juridica "
    "from view_efact_doc_de_trimis where data_doc = :data_doc and tip_doc = :tip_doc and nr_doc = :nr_doc";
// The lines of the current document, with the article's CPV and NC codes and the client CPV code
// kept for the document's partner and article. Outer joins keep a line even when the article or
// the client code is missing. The key parameters come from the master dsDoc.
const char* const kSqlDocPoz =
    "select doc_poz.data_doc, doc_poz.tip_doc, doc_poz.nr_doc, doc_poz.scv, doc_poz.articol, "
    "doc_poz.detaliu_articol, doc_poz.cant, doc_poz.pret, articol.cod_cpv, articol.cod_nc, "
    "partener_articol_cod_cpv.cod_cpv_client from doc_poz left outer join articol on doc_poz.articol = "
    "articol.articol left outer join doc on doc_poz.data_doc = doc.data_doc and doc_poz.tip_doc = doc.tip_doc "
    "and doc_poz.nr_doc = doc.nr_doc left outer join partener_articol_cod_cpv on doc.partener = "
    "partener_articol_cod_cpv.partener and doc_poz.articol = partener_articol_cod_cpv.articol where "
    "doc_poz.data_doc = :data_doc and doc_poz.tip_doc = :tip_doc and doc_poz.nr_doc = :nr_doc order by "
    "doc_poz.scv ;";
// The answers downloaded for the current document, with the latest upload index first.
const char* const kSqlAnafEFactMsg =
    "select * from anaf_e_fact_msg where data_doc = :data_doc and tip_doc = :tip_doc and nr_doc = :nr_doc "
    "order by index_incarcare desc ;";
// The payment documents linked through doc_fin to the current document, keyed by the doc_fin
// "_com" columns.
const char* const kSqlDocFin =
    "select doc.data_doc, doc.tip_doc, doc.nr_doc, doc.val_mon, doc.moneda, doc.risc_evaziune_fiscala, "
    "doc_fin.data_doc_com, doc_fin.tip_doc_com, doc_fin.nr_doc_com from doc inner join doc_fin on doc.data_doc "
    "= doc_fin.data_doc_fin and doc.tip_doc = doc_fin.tip_doc_fin and doc.nr_doc = doc_fin.nr_doc_fin and "
    "doc_fin.data_doc_com = :data_doc and doc_fin.tip_doc_com = :tip_doc and doc_fin.nr_doc_com = :nr_doc "
    "order by doc.data_doc, doc.tip_doc, doc.nr_doc ;";
// Self-invoices: messages of type 'FACTURA TRIMISA' whose details contain 'autofact' and whose
// creation stamp, a text read as YYYYMMDDHH24MI, falls between the two dates. The inner select
// decodes the date, type, number and buyer from the stored XML. este_preluata tells whether a
// 'FactCI' document with the decoded date and number exists.
const char* const kSqlMsgToate =
    "select anaf_e_fact_msg_toate.*, a.data_doc_xml, a.tip_doc_xml, a.nr_doc_xml, a.partener_cump_xml, case "
    "when doc.data_doc is null then false else true end as este_preluata from anaf_e_fact_msg_toate inner join "
    "( select anaf_e_fact_msg_toate.msg_data_creare, msg_id, (o_e_fact_read_xml(msg_factura_xml)).data_doc_xml, "
    "(o_e_fact_read_xml(msg_factura_xml)).tip_doc_xml, (o_e_fact_read_xml(msg_factura_xml)).nr_doc_xml, "
    "(o_e_fact_read_xml(msg_factura_xml)).partener_cump_xml from anaf_e_fact_msg_toate where "
    "anaf_e_fact_msg_toate.msg_tip = 'FACTURA TRIMISA' and anaf_e_fact_msg_toate.msg_detalii ilike '%autofact%' "
    "and cast(cast(to_timestamp(anaf_e_fact_msg_toate.msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without "
    "time zone) as date) between :pDataIncep and :pDataSfarsit order by anaf_e_fact_msg_toate.msg_data_creare "
    "desc ) as a on anaf_e_fact_msg_toate.msg_data_creare = a.msg_data_creare and anaf_e_fact_msg_toate.msg_id = "
    "a.msg_id left outer join doc on a.data_doc_xml = doc.data_doc and 'FactCI' = doc.tip_doc and a.nr_doc_xml = "
    "doc.nr_doc ;";
// An existence check of one stored message by creation stamp and id, run before that message is
// downloaded.
const char* const kSqlMsgToateUnu =
    "select msg_data_creare, msg_id from anaf_e_fact_msg_toate where msg_data_creare = :data_creare and msg_id = "
    ":id ;";
// The same existence check on the company's answers table, whose key columns are named mesaj_data
// and id_mesaj.
const char* const kSqlMsgUnu =
    "select mesaj_data, id_mesaj from anaf_e_fact_msg where mesaj_data = :data_creare and id_mesaj = :id ;";

// The stored reason that makes the single send ask for confirmation; it is compared as exact text.
const QString kTrimisaAnterior = QStringLiteral("Factura trimisa anterior (ANAF)");
// The base address that Label2Click joins with a page path.
const QString kExtranetHost = QStringLiteral("https://extranet.anaf.mfinante.gov.ro");

// A push button with a caption and a Latin-1 object name; the parent takes ownership.
QPushButton* button(const char* name, const QString& caption, QWidget* parent)
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

// A null name leaves the object name unset.
QLabel* label(const char* name, const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    if (name) l->setObjectName(QString::fromLatin1(name));
    return l;
}

// A bold red heading built on label().
QLabel* titleLabel(const char* name, const QString& text, QWidget* parent)
{
    QLabel* l = label(name, text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: red;"));
    return l;
}

// A date editor with a calendar popup and the short date format; the real lower bound of the
// search dates is checked separately, in cxDateEditDataIncepPropertiesValidate.
QDateEdit* dateEdit(const char* name, QWidget* parent)
{
    auto* d = new QDateEdit(parent);
    d->setObjectName(QString::fromLatin1(name));
    d->setCalendarPopup(true);
    nax::useShortDateFormat(d);
    d->setMinimumDate(QDate(1900, 1, 1));
    return d;
}

// A date-and-time editor with seconds, used for the message list's range.
QDateTimeEdit* dateTimeEdit(const char* name, QWidget* parent)
{
    auto* d = new QDateTimeEdit(parent);
    d->setObjectName(QString::fromLatin1(name));
    d->setCalendarPopup(true);
    d->setDisplayFormat(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    nax::useRomanianCalendar(d);
    return d;
}

// The help site's address of a page: the configured host followed by the path.
QString helpPage(const QString& path)
{
    // A slash is added only when the host lacks one, so a host "h" and a host "h/" both give
    // "h/p.html" for the path "p.html".
    QString host = nax::settings().helpHost;
    if (!host.endsWith(u'/')) host += u'/';
    return host + path;
}

// The cell of the client CPV code: its text and an ellipsis button that runs the editor.
class EllipsisDelegate : public QStyledItemDelegate {
public:
    // The callback is stored and run when a mouse release lands on the button strip.
    EllipsisDelegate(QObject* parent, std::function<void()> onClick)
        : QStyledItemDelegate(parent), m_onClick(std::move(onClick))
    {
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The text is painted in a rectangle narrowed by the button's width, so it does not run
        // under the button; the framed "..." is then drawn in the strip at the right.
        QStyleOptionViewItem o = option;
        o.rect.setRight(o.rect.right() - buttonWidth(option));
        QStyledItemDelegate::paint(p, o, index);
        const QRect r = buttonRect(option);
        p->save();
        p->setPen(option.palette.color(QPalette::Mid));
        p->drawRect(r.adjusted(0, 0, -1, -1));
        p->setPen(option.palette.color(QPalette::ButtonText));
        p->drawText(r, Qt::AlignCenter, QStringLiteral("..."));
        p->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        // Only a release inside the button rectangle runs the callback; returning true marks the
        // event handled, and any other event or a click on the text goes to the base delegate.
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (buttonRect(option).contains(me->position().toPoint())) {
                m_onClick();
                return true;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    // the text and the button beside it: a column fitted to its content shows the whole code
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The width grows by 21 pixels, room for the button, whose width is at most 20.
        const QSize s = QStyledItemDelegate::sizeHint(option, index);
        return QSize(s.width() + 21, s.height());
    }

private:
    // At most 20 pixels and at most half the cell: a cell 30 pixels wide gets a 15-pixel button
    // and keeps 15 for the text.
    static int buttonWidth(const QStyleOptionViewItem& o) { return qMin(20, o.rect.width() / 2); }
    static QRect buttonRect(const QStyleOptionViewItem& o)
    {
        // QRect::right() is inclusive, hence the +1: for a cell at x=0 and 100 wide, right() is 99
        // and the button spans 80 to 99.
        return QRect(o.rect.right() - buttonWidth(o) + 1, o.rect.top(), buttonWidth(o), o.rect.height());
    }
    // Set once by the constructor.
    std::function<void()> m_onClick;
};

}  // namespace

// ============================================================== message list filter

void MsgListFilterProxy::setColumnFilter(int column, const QString& text)
{
    // Empty text removes the column's filter, so that column stops constraining rows;
    // invalidateFilter then runs filterAcceptsRow again over the source rows.
    if (text.isEmpty())
        m_filters.remove(column);
    else
        m_filters.insert(column, text);
    invalidateFilter();
}

QVariant MsgListFilterProxy::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display captions are mapped, keyed by the source caption; a caption with no
    // entry is shown as it is, so "id" becomes "idMesaj" and "cif" stays "cif".
    const QVariant h = QSortFilterProxyModel::headerData(section, orientation, role);
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return h;
    return m_captions.value(h.toString(), h.toString());
}

bool MsgListFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // With no source model every row passes.
    auto* src = sourceModel();
    if (!src) return true;
    // The filters are joined by AND: a row must contain each column's text as a case-insensitive
    // substring. With no filters set the loop does not run and the row passes.
    for (auto it = m_filters.cbegin(); it != m_filters.cend(); ++it) {
        const QString text = src->index(sourceRow, it.key(), sourceParent).data(Qt::DisplayRole).toString();
        if (!text.contains(it.value(), Qt::CaseInsensitive)) return false;
    }
    return true;
}

// ============================================================== construction

EfactWorkbench::EfactWorkbench(Mode mode, QWidget* parent) : QWidget(parent, Qt::Window), m_mode(mode)
{
    // Without dmCon the queries are built with a null connection.
    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    // The three columns that identify a document, used wherever a row must be found again.
    const QStringList docKey{QStringLiteral("data_doc"), QStringLiteral("tip_doc"), QStringLiteral("nr_doc")};

    dsDoc = new Query(con, QString::fromUtf8(kSqlDoc), this);
    dsDoc->setObjectName(QStringLiteral("dsDoc"));
    // rows are found again by the document key after every refresh
    dsDoc->setUpdateTable(QStringLiteral("view_efact_doc_de_trimis"), docKey);
    // Reads of a single document by key; they have no update table and are opened, copied and
    // closed by takeDocRead.
    dsDocUnu = new Query(con, QString::fromUtf8(kSqlDocUnu), this);
    dsDocDeTrimis = new Query(con, QString::fromUtf8(kSqlDocDeTrimis), this);
    dsDocPoz = new Query(con, QString::fromUtf8(kSqlDocPoz), this);
    dsDocPoz->setObjectName(QStringLiteral("dsDocPoz"));
    dsAnafEFactMsg = new Query(con, QString::fromUtf8(kSqlAnafEFactMsg), this);
    dsAnafEFactMsg->setObjectName(QStringLiteral("dsAnafEFactMsg"));
    dsDocFin = new Query(con, QString::fromUtf8(kSqlDocFin), this);
    dsDocFin->setObjectName(QStringLiteral("dsDocFin"));
    // The payments' update table is "doc", given without key columns.
    dsDocFin->setUpdateTable(QStringLiteral("doc"));
    dsAnafEfactMsgToate = new Query(con, QString::fromUtf8(kSqlMsgToate), this);
    dsAnafEfactMsgToate->setObjectName(QStringLiteral("dsAnafEfactMsgToate"));
    // The self-invoices are written back through this table by updateMsgFacturaXml, keyed by
    // creation stamp and message id.
    dsAnafEfactMsgToate->setUpdateTable(QStringLiteral("anaf_e_fact_msg_toate"),
                                        {QStringLiteral("msg_data_creare"), QStringLiteral("msg_id")});
    dsAnafEfactMsgToateUnu = new Query(con, QString::fromUtf8(kSqlMsgToateUnu), this);
    dsAnafEfactMsgUnu = new Query(con, QString::fromUtf8(kSqlMsgUnu), this);
    // In-memory tables filled from list answers by ListaMesajeToDs: dsListaMesaje receives the
    // "Client" rows and dsListaMesajeToate receives the "Toate" rows.
    dsListaMesaje = new nax::anaf::MsgListTable(this);
    dsListaMesaje->setObjectName(QStringLiteral("dsListaMesaje"));
    dsListaMesajeToate = new nax::anaf::MsgListTable(this);
    dsListaMesajeToate->setObjectName(QStringLiteral("dsListaMesajeToate"));

    // the details follow the current document; the payments are never opened
    dsDocPoz->setMaster(dsDoc);
    dsAnafEFactMsg->setMaster(dsDoc);

    auto* top = new QVBoxLayout(this);
    PageControlMain = new QTabWidget(this);
    PageControlMain->setObjectName(QStringLiteral("PageControlMain"));
    top->addWidget(PageControlMain);

    // The build order fixes the tab order: "Facturi" is added first, so it is the tab shown at
    // index 0.
    buildFacturi();
    buildListaMesaje();
    buildAutofacturi();
    // the two tabs exist and work, but the operator does not see them
    PageControlMain->setTabVisible(PageControlMain->indexOf(TabSheetListaMesaje), false);
    PageControlMain->setTabVisible(PageControlMain->indexOf(TabSheetAutofacturiEmiseDeBenef), false);

    // The handlers are connected only after all three tabs exist; the token-mode buttons are
    // tested there before being connected.
    connectHandlers();
    resize(1200, 800);
    // The default dates are set last, once the editors exist.
    FormCreate();
}

EfactWorkbench::~EfactWorkbench() = default;

void EfactWorkbench::buildFacturi()
{
    // The tab holds a search line, a line of action groups and a splitter with the documents above
    // and their details below.
    TabSheetFacturi = new QWidget;
    TabSheetFacturi->setObjectName(QStringLiteral("TabSheetFacturi"));
    PageControlMain->addTab(TabSheetFacturi, QStringLiteral("Facturi"));
    auto* v = new QVBoxLayout(TabSheetFacturi);

    // ---- search line
    auto* row1 = new QHBoxLayout;
    LabelFacturi = titleLabel("LabelFacturi", QStringLiteral("Facturi"), TabSheetFacturi);
    row1->addWidget(LabelFacturi);
    ButtonCauta = button("ButtonCauta", QStringLiteral("Cauta"), TabSheetFacturi);
    // Enter presses this button through keyPressEvent as well.
    ButtonCauta->setDefault(true);
    row1->addWidget(ButtonCauta);
    auto* dates = new QGridLayout;
    dates->addWidget(new QLabel(QStringLiteral("Data inceput")), 0, 0);
    dates->addWidget(new QLabel(QStringLiteral("Data sfarsit")), 0, 1);
    dates->addWidget(new QLabel(QStringLiteral("Mediu")), 0, 2);
    cxDateEditDataIncep = dateEdit("cxDateEditDataIncep", TabSheetFacturi);
    cxDateEditDataSfarsit = dateEdit("cxDateEditDataSfarsit", TabSheetFacturi);
    ComboBoxMediu = new QComboBox(TabSheetFacturi);
    ComboBoxMediu->setObjectName(QStringLiteral("ComboBoxMediu"));
    // The editable text is the environment passed to every remote call as mediu();
    // TfProcAnaf::IsProd on it decides whether a failed upload is recorded.
    ComboBoxMediu->setEditable(true);
    ComboBoxMediu->addItems({QStringLiteral("prod"), QStringLiteral("test")});
    ComboBoxMediu->setCurrentIndex(0);
    dates->addWidget(cxDateEditDataIncep, 1, 0);
    dates->addWidget(cxDateEditDataSfarsit, 1, 1);
    dates->addWidget(ComboBoxMediu, 1, 2);
    row1->addLayout(dates);
    // In the other mode the pointer stays unset, and connectHandlers tests it before connecting.
    if (tokenMode()) {
        ButtonTesteazaToken = button("ButtonTesteazaToken", QStringLiteral("Testeaza token"), TabSheetFacturi);
        row1->addWidget(ButtonTesteazaToken);
    }
    ButtonGenXml = button("ButtonGenXml", QStringLiteral("Generare si vizualizare XML"), TabSheetFacturi);
    row1->addWidget(ButtonGenXml);
    Label6 = label("Label6", QStringLiteral("Ultimul XML generat:"), TabSheetFacturi);
    row1->addWidget(Label6);
    LabelPathSaveFile = new nax::kit::LastFileLabel(TabSheetFacturi);
    LabelPathSaveFile->setObjectName(QStringLiteral("LabelPathSaveFile"));
    row1->addWidget(LabelPathSaveFile, 1);
    Label3 = new nax::kit::LinkLabel(QStringLiteral("Help"), TabSheetFacturi);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label2 = new nax::kit::LinkLabel(QStringLiteral("Lista entitatilor publice (ANAF)"), TabSheetFacturi);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label9 = new nax::kit::LinkLabel(QStringLiteral("Mod completare e-Factura"), TabSheetFacturi);
    Label9->setObjectName(QStringLiteral("Label9"));
    row1->addWidget(Label3);
    row1->addWidget(Label2);
    row1->addWidget(Label9);
    v->addLayout(row1);

    // ---- action groups
    auto* row2 = new QHBoxLayout;
    GroupBox1 = new QGroupBox(QStringLiteral(" Actiuni pe toate facturile "), TabSheetFacturi);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    auto* g1 = new QHBoxLayout(GroupBox1);
    ButtonVerifStatusTot = button("ButtonVerifStatusTot", QStringLiteral("Verificare stari"), GroupBox1);
    ButtonTrimiteXmlFactTot = button("ButtonTrimiteXmlFactTot", QStringLiteral("Transmitere XML"), GroupBox1);
    Image1 = label("Image1", QStringLiteral("(i)"), GroupBox1);
    // The tooltip states the rule that the send-all follows: rows with an empty
    // "motivNetransmitere" go.
    Image1->setToolTip(QStringLiteral(
        "<b>Se transmit in SPV facturile care nu au nimic in coloana \"motivNetransmitere\"</b>"));
    Image1->setToolTipDuration(10000);
    ButtonGetInfAnafTot = button("ButtonGetInfAnafTot", QStringLiteral("Preluare Inf Anaf"), GroupBox1);
    // Built and connected but hidden, like its single-document twin.
    ButtonGetInfAnafTot->setVisible(false);
    g1->addWidget(ButtonVerifStatusTot);
    g1->addWidget(ButtonTrimiteXmlFactTot);
    g1->addWidget(Image1);
    g1->addWidget(ButtonGetInfAnafTot);
    row2->addWidget(GroupBox1);

    GroupBox2 = new QGroupBox(QStringLiteral(" Actiuni pe factura curenta "), TabSheetFacturi);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    auto* g2 = new QHBoxLayout(GroupBox2);
    ButtonVerifStatusFact = button("ButtonVerifStatusFact", QStringLiteral("Verificare stare"), GroupBox2);
    ButtonTrimiteXmlFact = button("ButtonTrimiteXmlFact", QStringLiteral("Transmitere XML"), GroupBox2);
    cxCheckBoxPartExtern = new QCheckBox(QStringLiteral("Part. Extern"), GroupBox2);
    cxCheckBoxPartExtern->setObjectName(QStringLiteral("cxCheckBoxPartExtern"));
    // The caption follows the mode, as does the validation call made by opValidare.
    ButtonValidareAPI = button("ButtonValidareAPI",
                               tokenMode() ? QStringLiteral("Validare XML prin API") : QStringLiteral("Validare XML"),
                               GroupBox2);
    ButtonXmlToPDF = button("ButtonXmlToPDF", QStringLiteral("Vezi PDF XML"), GroupBox2);
    ButtonGetInfAnaf = button("ButtonGetInfAnaf", QStringLiteral("Preluare Inf Anaf"), GroupBox2);
    ButtonGetInfAnaf->setVisible(false);
    for (QWidget* w : std::initializer_list<QWidget*>{ButtonVerifStatusFact, ButtonTrimiteXmlFact,
                                                      cxCheckBoxPartExtern, ButtonValidareAPI, ButtonXmlToPDF,
                                                      ButtonGetInfAnaf})
        g2->addWidget(w);
    row2->addWidget(GroupBox2);

    ButtonAlteInf = button("ButtonAlteInf", QStringLiteral("Alte informatii"), TabSheetFacturi);
    ButtonAdrLivr = button("ButtonAdrLivr", QStringLiteral("Adresa Livrare"), TabSheetFacturi);
    ButtonExportExcel = button("ButtonExportExcel", QStringLiteral("Export grid (Excel)"), TabSheetFacturi);
    row2->addWidget(ButtonAlteInf);
    row2->addWidget(ButtonAdrLivr);
    row2->addWidget(ButtonExportExcel);
    if (tokenMode()) {
        Button3 = button("Button3", QStringLiteral("Retransmite fara EXT"), TabSheetFacturi);
        row2->addWidget(Button3);
    }
    row2->addStretch(1);
    v->addLayout(row2);

    // ---- documents
    auto* split = new QSplitter(Qt::Vertical, TabSheetFacturi);
    GridOptions docOpt;
    docOpt.readOnly = true;
    docOpt.allowInsert = false;
    docOpt.allowDelete = false;
    // Each pair is a database field and its caption; the walks and readers go by the database
    // names.
    cxGrid1 = new NaxGrid(dsDoc,
                          {
                              {"data_doc", "dataDoc"},
                              {"tip_doc", "tipDoc"},
                              {"nr_doc", "nrDoc"},
                              {"motiv_netransmitere", "motivNetransmitere"},
                              {"zile_ramase_pentru_trasmitere", "zileRamasePentruTrasmitere"},
                              {"err_incarcare", "eroareIncarcare"},
                              {"data_incarcare", "dataIncarcare"},
                              {"index_incarcare", "indexIncarcare"},
                              {"stare", "stare"},
                              {"data_stare", "dataStare"},
                              {"mesaj_tip", "tipMesajDescarcatUltimul"},
                              {"partener", "partener"},
                              {"adr_cod_iso_tara", "tara"},
                              {"da_nu_persoana_juridica", "jurid(persoana)"},
                              {"cod_cci_num", "CUI/CNP"},
                              {"da_nu_bugetar", "esteBugetar"},
                              {"val_mon_tva", "valMonTva"},
                              {"moneda", "moneda"},
                              {"tip_doc_fel", "tipDocFel"},
                              {"data_anulare", "dataAnulare"},
                              {"data_listare", "dataListare"},
                              {"data_stoc", "dataStoc"},
                              {"mesaj_detalii", "MesajUltimul"},
                              {"data_fact_din_bcasa", "dtFact(bCasa)"},
                              {"nr_fact_din_bcasa", "nrFact(bCasa)"},
                          },
                          docOpt, split);
    cxGrid1->setObjectName(QStringLiteral("cxGrid1"));
    split->addWidget(cxGrid1);

    auto* bottom = new QWidget(split);
    auto* bl = new QHBoxLayout(bottom);
    bl->setContentsMargins(0, 0, 0, 0);

    auto* errBox = new QVBoxLayout;
    errBox->addWidget(new QLabel(QStringLiteral("Eroare Incarcare (detaliat)")));
    cxDBMemoErrIncarcare = new QPlainTextEdit(bottom);
    cxDBMemoErrIncarcare->setObjectName(QStringLiteral("cxDBMemoErrIncarcare"));
    cxDBMemoErrIncarcare->setReadOnly(true);
    errBox->addWidget(cxDBMemoErrIncarcare);
    bl->addLayout(errBox, 2);

    PageControl1 = new QTabWidget(bottom);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    GridOptions detOpt;
    detOpt.readOnly = true;
    detOpt.groupPanel = false;
    detOpt.enterMovesToNextCell = false;
    detOpt.allowInsert = false;
    detOpt.allowDelete = false;
    cxGrid4 = new NaxGrid(dsDocPoz,
                          {
                              {"scv"},
                              {"articol"},
                              {"detaliu_articol", "detaliuArticol"},
                              {"cant"},
                              {"pret"},
                              {"cod_nc", tokenMode() ? "codNc" : "codNC"},
                              {"cod_cpv", tokenMode() ? "codCpv" : "codCPV"},
                              {"cod_cpv_client", "codCpvClient"},
                          },
                          detOpt, PageControl1);
    cxGrid4->setObjectName(QStringLiteral("cxGrid4"));
    // The client CPV column gets the ellipsis delegate, whose button opens the client code editor
    // through runAction.
    cxGrid4->view()->setItemDelegateForColumn(
        cxGrid4->columnOf(QStringLiteral("cod_cpv_client")),
        new EllipsisDelegate(cxGrid4, [this] {
            nax::kit::runAction(this, [this] { cxGrid4DBTableView1cod_cpv_clientPropertiesButtonClick(); });
        }));
    PageControl1->addTab(cxGrid4, QStringLiteral("Pozitii Factura"));
    cxGrid5 = new NaxGrid(dsDocFin,
                          {{"data_doc"}, {"tip_doc"}, {"nr_doc"}, {"val_mon"}, {"moneda"}, {"risc_evaziune_fiscala"}},
                          detOpt, PageControl1);
    cxGrid5->setObjectName(QStringLiteral("cxGrid5"));
    PageControl1->addTab(cxGrid5, QStringLiteral("Incasari Factura"));
    // Tab 1 is the payments grid, kept hidden.
    PageControl1->setTabVisible(1, false);
    bl->addWidget(PageControl1, 4);

    auto* msgBox = new QVBoxLayout;
    msgBox->addWidget(new QLabel(QStringLiteral("Mesaje descarcate la Factura")));
    // The answers grid copies the details options and drops the filter row.
    GridOptions msgOpt = detOpt;
    msgOpt.filterRow = false;
    cxGrid3 = new NaxGrid(dsAnafEFactMsg,
                          {
                              {"index_incarcare", "indexIncarcare"},
                              {"id_mesaj", "idMesaj"},
                              {"mesaj_data", "dataMsg"},
                              {"mesaj_tip", "tip"},
                              {"mesaj_detalii", "detalii"},
                          },
                          msgOpt, bottom);
    cxGrid3->setObjectName(QStringLiteral("cxGrid3"));
    msgBox->addWidget(cxGrid3);
    auto* msgButtons = new QHBoxLayout;
    ButtonVeziXml = button("ButtonVeziXml", QStringLiteral("Vezi XML mesaj"), bottom);
    ButtonVeziXmlSemnatura = button("ButtonVeziXmlSemnatura", QStringLiteral("Vezi XML mesaj semnatura"), bottom);
    ButtonDescarcaZip = button("ButtonDescarcaZip", QStringLiteral("Descarca fisier zip"), bottom);
    msgButtons->addWidget(ButtonVeziXml);
    msgButtons->addWidget(ButtonVeziXmlSemnatura);
    msgButtons->addWidget(ButtonDescarcaZip);
    msgBox->addLayout(msgButtons);
    // the answers take the widest part: their index, id, date and type whole at 1600 pixels,
    // the details after them; the log wraps its lines
    bl->addLayout(msgBox, 6);

    auto* logBox = new QVBoxLayout;
    logBox->addWidget(new QLabel(QStringLiteral("Raspuns")));
    Memo1 = new nax::kit::LogMemo(bottom);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    logBox->addWidget(Memo1);
    Button1 = button("Button1", QStringLiteral("Clear"), bottom);
    logBox->addWidget(Button1);
    // the call limit's countdown: a bar across the whole page, under the lists,
    // so its sentence stands on one line and the log keeps its height
    PanelAsteptare = new QWidget;
    // The bar is built without a parent and reparented when added to the tab's layout at the end.
    PanelAsteptare->setObjectName(QStringLiteral("PanelAsteptare"));
    auto* wait = new QHBoxLayout(PanelAsteptare);
    wait->setContentsMargins(0, 0, 0, 0);
    LabelAsteptare = new QLabel(PanelAsteptare);
    LabelAsteptare->setObjectName(QStringLiteral("LabelAsteptare"));
    LabelAsteptare->setWordWrap(true);
    wait->addWidget(LabelAsteptare, 1);
    ButtonAnuleazaAsteptarea = button("ButtonAnuleazaAsteptarea", QStringLiteral("Anuleaza"), PanelAsteptare);
    wait->addWidget(ButtonAnuleazaAsteptarea);
    // Hidden until limitReached shows it, and hidden again when that wait ends.
    PanelAsteptare->setVisible(false);
    bl->addLayout(logBox, 3);

    split->addWidget(bottom);
    // the documents take the larger part: at the window's first size they showed four rows
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    v->addWidget(split, 1);
    // Added after the splitter, so the bar runs across the whole tab below the lists.
    v->addWidget(PanelAsteptare);
}

void EfactWorkbench::buildListaMesaje()
{
    // The message list tab; the constructor hides it once all tabs are built.
    TabSheetListaMesaje = new QWidget;
    TabSheetListaMesaje->setObjectName(QStringLiteral("TabSheetListaMesaje"));
    PageControlMain->addTab(TabSheetListaMesaje, QStringLiteral("Lista mesaje SPV e-Factura"));
    auto* v = new QVBoxLayout(TabSheetListaMesaje);
    Label4 = titleLabel("Label4", QStringLiteral("Lista mesaje SPV e-Factura"), TabSheetListaMesaje);
    v->addWidget(Label4);

    auto* row = new QHBoxLayout;
    auto* dates = new QGridLayout;
    dates->addWidget(new QLabel(QStringLiteral("Data inceput")), 0, 0);
    dates->addWidget(new QLabel(QStringLiteral("Data sfarsit")), 0, 1);
    cxDateEditListaMesajeStartTime = dateTimeEdit("cxDateEditListaMesajeStartTime", TabSheetListaMesaje);
    cxDateEditListaMesajeEndTime = dateTimeEdit("cxDateEditListaMesajeEndTime", TabSheetListaMesaje);
    dates->addWidget(cxDateEditListaMesajeStartTime, 1, 0);
    dates->addWidget(cxDateEditListaMesajeEndTime, 1, 1);
    row->addLayout(dates);
    ButtonGetListaMesajePag = button("ButtonGetListaMesajePag", QStringLiteral("Obtine lista mesaje"),
                                     TabSheetListaMesaje);
    row->addWidget(ButtonGetListaMesajePag);

    GroupBox3 = new QGroupBox(QStringLiteral("Lista mesaje"), TabSheetListaMesaje);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    auto* g3 = new QHBoxLayout(GroupBox3);
    g3->addWidget(new QLabel(QStringLiteral("Numarul de zile pentru care se afiseaza raspunsurile")));
    ComboBoxNrZile = new QComboBox(GroupBox3);
    ComboBoxNrZile->setObjectName(QStringLiteral("ComboBoxNrZile"));
    // The day counts offered to the unpaged list request.
    ComboBoxNrZile->addItems({"1", "2", "3", "5", "10", "30", "60"});
    ComboBoxNrZile->setCurrentIndex(0);
    g3->addWidget(ComboBoxNrZile);
    ButtonGetListaMesaje = button("ButtonGetListaMesaje", QStringLiteral("Obtine lista mesaje"), GroupBox3);
    g3->addWidget(ButtonGetListaMesaje);
    // The unpaged request is kept hidden; the paged button beside the dates is the one shown.
    GroupBox3->setVisible(false);
    row->addWidget(GroupBox3);
    row->addStretch(1);
    v->addLayout(row);

    // the list grid: a filter text per column above the rows
    auto* filters = new QHBoxLayout;
    // The grid reads through this proxy, so column filters and sorting leave the table's own rows
    // unchanged.
    cxGrid2Proxy = new MsgListFilterProxy(this);
    cxGrid2Proxy->setSourceModel(dsListaMesaje);
    cxGrid2Proxy->setCaptions({{"id_solicitare", "indexIncarcare(EF)"}, {"id", "idMesaj"}});
    const QStringList cols = {"data_creare", "cif", "id_solicitare", "detalii", "tip", "id"};
    for (int c = 0; c < cols.size(); ++c) {
        auto* e = new QLineEdit(TabSheetListaMesaje);
        e->setObjectName(QStringLiteral("cxGrid2Filter_") + cols[c]);
        e->setPlaceholderText(cols[c]);
        // The source column is resolved once and captured by value, so each filter text is keyed
        // by that source column.
        const int col = dsListaMesaje->columnIndex(cols[c]);
        connect(e, &QLineEdit::textChanged, this, nax::kit::guarded(this, [this, col](const QString& t) {
            cxGrid2Proxy->setColumnFilter(col, t);
        }));
        filters->addWidget(e);
    }
    v->addLayout(filters);
    // A read-only view with a single selected row, sortable by header click.
    cxGrid2 = new QTableView(TabSheetListaMesaje);
    cxGrid2->setObjectName(QStringLiteral("cxGrid2"));
    cxGrid2->setModel(cxGrid2Proxy);
    cxGrid2->setSortingEnabled(true);
    cxGrid2->setSelectionBehavior(QAbstractItemView::SelectRows);
    cxGrid2->setSelectionMode(QAbstractItemView::SingleSelection);
    cxGrid2->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->addWidget(cxGrid2, 1);

    auto* buttons = new QHBoxLayout;
    ButtonDescarcaMesaj = button("ButtonDescarcaMesaj", QStringLiteral("Descarca mesaj in fisier zip"),
                                 TabSheetListaMesaje);
    ButtonDescarcaToateMesajele = button("ButtonDescarcaToateMesajele", QStringLiteral("Descarca toate mesajele"),
                                         TabSheetListaMesaje);
    buttons->addWidget(ButtonDescarcaMesaj);
    buttons->addWidget(ButtonDescarcaToateMesajele);
    buttons->addStretch(1);
    v->addLayout(buttons);
    v->addWidget(new QLabel(QStringLiteral("Raspuns")));
    Memo2 = new nax::kit::LogMemo(TabSheetListaMesaje);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    v->addWidget(Memo2);
    ButtonClearMemo = button("ButtonClearMemo", QStringLiteral("Clear"), TabSheetListaMesaje);
    v->addWidget(ButtonClearMemo);
}

void EfactWorkbench::buildAutofacturi()
{
    // The self-invoice tab; the constructor hides it once all tabs are built.
    TabSheetAutofacturiEmiseDeBenef = new QWidget;
    TabSheetAutofacturiEmiseDeBenef->setObjectName(QStringLiteral("TabSheetAutofacturiEmiseDeBenef"));
    PageControlMain->addTab(TabSheetAutofacturiEmiseDeBenef, QStringLiteral("Autofacturi emise de beneficiar"));
    QWidget* t = TabSheetAutofacturiEmiseDeBenef;
    auto* v = new QVBoxLayout(t);
    Label18 = titleLabel("Label18", QStringLiteral("Autofacturi emise de beneficiari (clienti) descarcate din SPV"), t);
    v->addWidget(Label18);
    auto* row = new QHBoxLayout;
    auto* dates = new QGridLayout;
    dates->addWidget(new QLabel(QStringLiteral("Data inceput")), 0, 0);
    dates->addWidget(new QLabel(QStringLiteral("Data sfarsit")), 0, 1);
    cxDateEditDtIncep = dateEdit("cxDateEditDtIncep", t);
    cxDateEditDtSfarsit = dateEdit("cxDateEditDtSfarsit", t);
    dates->addWidget(cxDateEditDtIncep, 1, 0);
    dates->addWidget(cxDateEditDtSfarsit, 1, 1);
    row->addLayout(dates);
    Button2 = button("Button2", QStringLiteral("Cauta"), t);
    row->addWidget(Button2);
    row->addStretch(1);
    v->addLayout(row);

    GridOptions opt;
    opt.allowInsert = false;
    opt.allowDelete = false;
    // only the buyer column is open to the operator, and only in token mode
    cxGrid6 = new NaxGrid(dsAnafEfactMsgToate,
                          {
                              {"msg_data_creare", QString(), 0, true},
                              {"msg_id", QString(), 0, true},
                              {"msg_cif", QString(), 0, true},
                              {"msg_index_incarcare", QString(), 0, true},
                              {"msg_detalii", QString(), 0, true},
                              {"partener_cump_xml", QString(), 0, !tokenMode()},
                              {"data_doc_xml", QString(), 0, true},
                              {"tip_doc_xml", QString(), 0, true},
                              {"nr_doc_xml", QString(), 0, true},
                              {"este_preluata", QString(), 0, true},
                          },
                          opt, t);
    cxGrid6->setObjectName(QStringLiteral("cxGrid6"));
    v->addWidget(cxGrid6, 1);
    auto* buttons = new QHBoxLayout;
    ButtonVeziXmlAutofactura = button("ButtonVeziXmlAutofactura", QStringLiteral("Vezi XML"), t);
    ButtonVeziPdfAutofactura = button("ButtonVeziPdfAutofactura", QStringLiteral("Vezi PDF"), t);
    buttons->addWidget(ButtonVeziXmlAutofactura);
    buttons->addWidget(ButtonVeziPdfAutofactura);
    buttons->addStretch(1);
    v->addLayout(buttons);
}

void EfactWorkbench::connectHandlers()
{
    using nax::kit::onClick;
    // Both a move and a close of the list run dsDocAfterScroll, so a closed list clears the error
    // memo and sets the foreign-partner box from an empty country.
    connect(dsDoc, &Query::afterScroll, this, nax::kit::guarded(this, [this] { dsDocAfterScroll(); }));
    connect(dsDoc, &Query::afterClose, this, nax::kit::guarded(this, [this] { dsDocAfterScroll(); }));

    // Both start-date editors run the same check on the editor that changed; a rejected date on
    // the self-invoice tab still resets the dates of the "Facturi" tab.
    connect(cxDateEditDataIncep, &QDateEdit::editingFinished, this,
            nax::kit::guarded(this, [this] { cxDateEditDataIncepPropertiesValidate(cxDateEditDataIncep); }));
    connect(cxDateEditDtIncep, &QDateEdit::editingFinished, this,
            nax::kit::guarded(this, [this] { cxDateEditDataIncepPropertiesValidate(cxDateEditDtIncep); }));

    onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    onClick(ButtonTrimiteXmlFact, this, [this] { ButtonTrimiteXmlFactClick(); });
    onClick(ButtonTrimiteXmlFactTot, this, [this] { ButtonTrimiteXmlFactTotClick(); });
    onClick(ButtonVerifStatusFact, this, [this] { ButtonVerifStatusFactClick(); });
    onClick(ButtonVerifStatusTot, this, [this] { ButtonVerifStatusTotClick(); });
    onClick(ButtonValidareAPI, this, [this] { ButtonValidareAPIClick(); });
    onClick(Button1, this, [this] { Button1Click(); });
    onClick(ButtonAlteInf, this, [this] { ButtonAlteInfClick(); });
    onClick(ButtonAdrLivr, this, [this] { ButtonAdrLivrClick(); });
    if (ButtonTesteazaToken) onClick(ButtonTesteazaToken, this, [this] { ButtonTesteazaTokenClick(); });
    if (Button3) onClick(Button3, this, [this] { Button3Click(); });

    onClick(ButtonGenXml, this, [this] { ButtonGenXmlClick(); });
    // The label's click opens the last generated XML through runAction.
    connect(LabelPathSaveFile, &nax::kit::LastFileLabel::clicked, this,
            [this] { nax::kit::runAction(this, [this] { LabelPathSaveFileClick(); }); });
    onClick(ButtonXmlToPDF, this, [this] { ButtonXmlToPDFClick(); });
    onClick(ButtonVeziXml, this, [this] { ButtonVeziXmlClick(); });
    onClick(ButtonVeziXmlSemnatura, this, [this] { ButtonVeziXmlSemnaturaClick(); });
    onClick(ButtonDescarcaZip, this, [this] { ButtonDescarcaZipClick(); });
    onClick(ButtonExportExcel, this, [this] { ButtonExportExcelClick(); });
    connect(Label3, &nax::kit::LinkLabel::clicked, this, [this] { nax::kit::runAction(this, [this] { Label3Click(); }); });
    connect(Label2, &nax::kit::LinkLabel::clicked, this, [this] { nax::kit::runAction(this, [this] { Label2Click(); }); });
    connect(Label9, &nax::kit::LinkLabel::clicked, this, [this] { nax::kit::runAction(this, [this] { Label9Click(); }); });
    onClick(ButtonGetListaMesaje, this, [this] { ButtonGetListaMesajeClick(); });
    onClick(ButtonGetListaMesajePag, this, [this] { ButtonGetListaMesajePagClick(); });
    onClick(ButtonDescarcaMesaj, this, [this] { ButtonDescarcaMesajClick(); });
    onClick(ButtonDescarcaToateMesajele, this, [this] { ButtonDescarcaToateMesajeleClick(); });
    onClick(ButtonClearMemo, this, [this] { ButtonClearMemoClick(); });
    onClick(Button2, this, [this] { Button2Click(); });
    onClick(ButtonVeziXmlAutofactura, this, [this] { ButtonVeziXmlAutofacturaClick(); });
    onClick(ButtonVeziPdfAutofactura, this, [this] { ButtonVeziPdfAutofacturaClick(); });
    onClick(ButtonGetInfAnaf, this, [this] { ButtonGetInfAnafClick(); });
    onClick(ButtonGetInfAnafTot, this, [this] { ButtonGetInfAnafTotClick(); });
}

QList<QWidget*> EfactWorkbench::actionButtons() const
{
    // The widgets disabled while a walk or a page fetch runs: the push buttons found among the
    // children, hidden tabs included since findChildren searches recursively, except the wait's
    // cancel button, plus the search dates and the environment box.
    QList<QWidget*> out;
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b != ButtonAnuleazaAsteptarea) out << b;  // the way out of a walk's wait stays open
    out << cxDateEditDataIncep << cxDateEditDataSfarsit << ComboBoxMediu;
    return out;
}

// ============================================================== form events

void EfactWorkbench::FormCreate()
{
    // Defaults: the last 7 days for the documents, 60 days back from midnight up to now for the
    // message list, and 30 days for the self-invoices.
    const QDate today = QDate::currentDate();
    cxDateEditDataIncep->setDate(today.addDays(-7));
    cxDateEditDataSfarsit->setDate(today);
    // An empty path shows no last file.
    LabelPathSaveFile->setPath(QString());
    cxDateEditListaMesajeStartTime->setDateTime(QDateTime(today.addDays(-60), QTime(0, 0)));
    cxDateEditListaMesajeEndTime->setDateTime(QDateTime::currentDateTime());
    cxDateEditDtIncep->setDate(today.addDays(-30));
    cxDateEditDtSfarsit->setDate(today);
}

bool EfactWorkbench::event(QEvent* e)
{
    // Each activation of the window runs FormActivate; the event then goes to the base class as
    // usual.
    if (e->type() == QEvent::WindowActivate) nax::kit::runAction(this, [this] { FormActivate(); });
    return QWidget::event(e);
}

void EfactWorkbench::keyPressEvent(QKeyEvent* e)
{
    // "Cauta" is the window's default button
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && ButtonCauta->isEnabled()) {
        // A disabled "Cauta" (during a walk) lets Enter fall through to the base handler.
        ButtonCauta->click();
        return;
    }
    QWidget::keyPressEvent(e);
}

void EfactWorkbench::FormActivate()
{
    // the detail editors show the current document of the workbench activated last
    nax::screens::setActiveWorkbenchDoc(dsDoc, this);
}

void EfactWorkbench::dsDocAfterScroll()
{
    // "has" requires both an open list and a current row; without them the country and error text
    // are empty.
    const bool has = dsDoc->isOpen() && dsDoc->currentRow() >= 0;
    const QString tara = has ? dsDoc->asString(QStringLiteral("adr_cod_iso_tara")) : QString();
    // an empty or unknown country counts as foreign
    cxCheckBoxPartExtern->setChecked(tara != QLatin1String("RO"));
    // setting a text rebuilds the editor's document even when it is the same one
    const QString err = has ? dsDoc->asString(QStringLiteral("err_incarcare")) : QString();
    if (cxDBMemoErrIncarcare->toPlainText() != err) cxDBMemoErrIncarcare->setPlainText(err);
}

void EfactWorkbench::cxDateEditDataIncepPropertiesValidate(QDateEdit* edit)
{
    // A date on or after firstAllowedDate() is accepted as it is.
    if (edit->date() >= firstAllowedDate()) return;
    const QDate today = QDate::currentDate();
    // whichever editor was given, the dates of the tab "Facturi" go back to their defaults
    cxDateEditDataIncep->setDate(today.addDays(-7));
    cxDateEditDataSfarsit->setDate(today);
    // The dates are reset before the throw, so the editors hold valid dates while the error
    // propagates.
    throw std::runtime_error("Nu se poate alege o data mai mica de 01.01.2022");
}

// ============================================================== helpers

QString EfactWorkbench::mediu() const { return ComboBoxMediu->currentText(); }

EfactWorkbench::DocKey EfactWorkbench::currentKey() const
{
    // A default, empty key is returned when the list is closed or has no current row.
    DocKey k;
    if (!dsDoc->isOpen() || dsDoc->currentRow() < 0) return k;
    k.data_doc = dsDoc->asDate(QStringLiteral("data_doc"));
    k.tip_doc = dsDoc->asString(QStringLiteral("tip_doc"));
    k.nr_doc = dsDoc->asString(QStringLiteral("nr_doc"));
    return k;
}

QVariantMap EfactWorkbench::readDoc(const DocKey& key)
{
    // Binds the key, opens the single-row read and hands it to takeDocRead, which throws when the
    // document is gone.
    setDocReadKey(dsDocUnu, key);
    dsDocUnu->open();
    return takeDocRead(dsDocUnu, key);
}

void EfactWorkbench::setDocReadKey(Query* read, const DocKey& key)
{
    read->setParam(QStringLiteral("data_doc"), key.data_doc);
    read->setParam(QStringLiteral("tip_doc"), key.tip_doc);
    read->setParam(QStringLiteral("nr_doc"), key.nr_doc);
}

QVariantMap EfactWorkbench::takeDocRead(Query* read, const DocKey& key)
{
    // The read is closed before the throw, so the same query can be bound and opened again.
    if (read->isEmpty()) {
        read->close();
        throw std::runtime_error(
            QStringLiteral("Factura %1 nu mai exista in lista.").arg(key.nr_doc).toStdString());
    }
    QVariantMap m;
    // Only row 0 is copied: the key selects at most one document. Columns are keyed by name, and
    // the read is closed after the copy.
    for (int c = 0; c < read->columnCount(); ++c) m.insert(read->columnName(c), read->value(0, c));
    read->close();
    return m;
}

void EfactWorkbench::requireRows() const
{
    // Applies to the main list only: closed or empty both refuse the action.
    if (!dsDoc->isOpen() || dsDoc->isEmpty()) throw std::runtime_error("Nu aveti inregistrari.");
}

void EfactWorkbench::opUpload(const DocKey& k, bool pExtern, const TfProcAnaf::MadeXml& made, int& code,
                              QString& text, QString& content)
{
    // Both variants receive the environment, the company's CUI number, the key, the foreign flag,
    // the partner's kind from made and the made XML itself, and write the HTTP code, status text
    // and content into the out parameters.
    if (tokenMode())
        fProcAnaf->Upload_eFactApi(mediu(), dmCon->glEuCuiNum, k.data_doc, k.tip_doc, k.nr_doc, pExtern,
                                   made.persJuridica, code, text, content, &made);
    else
        fProcAnaf->Upload_eFact(mediu(), dmCon->glEuCuiNum, k.data_doc, k.tip_doc, k.nr_doc, pExtern,
                                made.persJuridica, code, text, content, &made);
}

void EfactWorkbench::opStare(const DocKey& k, int& code, QString& text, QString& content)
{
    // Asks the upload state of one document; the out parameters are as in opUpload.
    if (tokenMode())
        fProcAnaf->GetStare_eFactApi(mediu(), k.data_doc, k.tip_doc, k.nr_doc, code, text, content);
    else
        fProcAnaf->GetStare_eFact(mediu(), k.data_doc, k.tip_doc, k.nr_doc, code, text, content);
}

void EfactWorkbench::opValidare(const DocKey& k, bool& validat, QString& err)
{
    // Validates the document's XML remotely; validat and err carry the outcome.
    if (tokenMode())
        fProcAnaf->Validare_xml_eFactApi(mediu(), k.data_doc, k.tip_doc, k.nr_doc, validat, err);
    else
        fProcAnaf->Validare_xml_eFact(mediu(), k.data_doc, k.tip_doc, k.nr_doc, validat, err);
}

QString EfactWorkbench::opPdf(const QString& xml, const QString& name, const QString& kind)
{
    // Returns the path of the PDF the conversion wrote; kind names the standard, "Invoice" or
    // "CreditNote", or the self-invoice's tip_doc_xml.
    QString file;
    if (tokenMode())
        fProcAnaf->Transformare_xml_eFact_pdfApi(xml, name, kind, file);
    else
        fProcAnaf->Transformare_xml_eFact_pdf(xml, name, kind, file);
    return file;
}

// The upload of one document and its outcome lines. An error of the operation
// becomes a line (and, in "prod", the document's upload record); an error of
// that record's write goes to the caller.
void EfactWorkbench::uploadWithOutcome(const DocKey& key, bool pExtern, const TfProcAnaf::MadeXml& made,
                                       bool separatorAfter, bool* limited)
{
    const QString nr = key.nr_doc;
    const QString env = mediu();
    // code starts at 0, so when the operation throws before setting it, the 429 test fails and the
    // failure path runs.
    int code = 0;
    QString text, content, failure;
    bool failed = false;
    try {
        opUpload(key, pExtern, made, code, text, content);
    } catch (const nax::anaf::UploadNotRecorded& e) {
        // accepted by the authority: a failure record would clear the index it returned
        QStringList lines{QStringLiteral("nrFact=") + nr + QStringLiteral(", err=") + e.message()};
        if (separatorAfter) lines << separator();
        Memo1->appendLines(lines);
        throw;
    } catch (const std::exception& e) {
        failed = true;
        failure = nax::kit::errorText(e);
    }
    // the authority's call limit, in either mode: nothing was taken and nothing
    // is recorded; a walk waits and repeats the row, a single action says so
    if (code == 429) {
        // Walks pass a flag and repeat the row after the wait; a single action passes none and
        // only gets the line.
        if (limited) {
            *limited = true;
            return;
        }
        QStringList lines{TfProcAnaf::CallLimitLine(nr, fProcAnaf->RetryAfterSecs(), false)};
        if (separatorAfter) lines << separator();
        Memo1->appendLines(lines);
        return;
    }
    QStringList lines;  // an invoice's lines are written together
    if (failed) {
        lines << QStringLiteral("nrFact=") + nr + QStringLiteral(", err=") + failure;
        if (separatorAfter) lines << separator();
        Memo1->appendLines(lines);
        // Only in "prod" is the failure written to the document's upload record, with an empty
        // index and state and the failure text as its error.
        if (TfProcAnaf::IsProd(env))
            fProcAnaf->Anaf_eFact_upsert(key.data_doc, key.tip_doc, key.nr_doc, QString(), QString(), failure);
        return;
    }
    if (code == 200) {
        // the index as the database holds it now: as the upload stored it, or
        // else read by the document's key
        QString index;
        // When the upload kept no index, readDoc reads it by the key, and throws if the document
        // has left the list.
        if (!fProcAnaf->UploadedIndex(key.data_doc, key.tip_doc, key.nr_doc, index))
            index = readDoc(key).value(QStringLiteral("index_incarcare")).toString();
        lines << QStringLiteral("nrFact=") + nr + QStringLiteral(", a primit indexIncarcare=") + index
              << QStringLiteral("nrFact=") + nr + QStringLiteral(", content=") + content;
    } else {
        // A non-200 answer gives three lines and writes no record.
        lines << QStringLiteral("nrFact=") + nr + QStringLiteral(", err. http, StatusCode=") + QString::number(code)
              << QStringLiteral("nrFact=") + nr + QStringLiteral(", err. http, StatusText=") + text
              << QStringLiteral("nrFact=") + nr + QStringLiteral(", content=") + content;
    }
    if (separatorAfter) lines << separator();
    Memo1->appendLines(lines);
}

void EfactWorkbench::verifStare(const DocKey& key)
{
    const QString nr = key.nr_doc;
    int code = 0;
    QString text, content;
    try {
        // A failed call leaves a line and returns before the log is cleared.
        opStare(key, code, text, content);
    } catch (const std::exception& e) {
        Memo1->appendLine(QStringLiteral("nrFact=") + nr + QStringLiteral(", err=") + nax::kit::errorText(e));
        return;
    }
    // Any answer, 200 or not, replaces the log's earlier lines.
    Memo1->clear();
    if (code == 200) {
        // The refresh shows the stored state in the list; it may move the cursor.
        dsDoc->refresh();
        Memo1->appendLine(stareLine(nr));
        Memo1->appendLine(QStringLiteral("nrFact=") + nr + QStringLiteral(", content=") + content);
    } else {
        Memo1->appendLine(QStringLiteral("nrFact=") + nr + QStringLiteral(", err. http, StatusCode=") +
                          QString::number(code));
        Memo1->appendLine(QStringLiteral("nrFact=") + nr + QStringLiteral(", err. http, StatusText=") + text);
        Memo1->appendLine(QStringLiteral("nrFact=") + nr + QStringLiteral(", content=") + content);
    }
}

// What a state query answered 200 did: stored the state, stored the
// authority's refusal in its place, or why nothing.
QString EfactWorkbench::stareLine(const QString& nr)
{
    QString replaced, refusal;
    // Three outcomes: the authority's refusal stored in place of a state (with the replaced
    // state's start, or a note that none was stored), a state not stored with its reason, or a
    // state updated. With replaced empty the line reads "... (nu era salvata nicio stare): "
    // followed by the refusal's start.
    if (fProcAnaf->LastStareRefusalStored(replaced, refusal))
        return QStringLiteral("nrFact=") + nr +
               QStringLiteral(", ANAF a refuzat interogarea; raspunsul ei a fost salvat ca stare") +
               (replaced.isEmpty() ? QStringLiteral(" (nu era salvata nicio stare)")
                                   : QStringLiteral(" in locul starii \"") + TfProcAnaf::AnswerStart(replaced) +
                                         u'"') +
               QStringLiteral(": ") + TfProcAnaf::AnswerStart(refusal);
    const QString notStored = fProcAnaf->LastStareNotStored();
    if (notStored.isEmpty()) return QStringLiteral("nrFact=") + nr + QStringLiteral(", stare actualizata");
    return QStringLiteral("nrFact=") + nr + QStringLiteral(", stare neactualizata: ") + notStored;
}

// An index other than the one the action started from means that someone
// uploaded it meanwhile (empty when not).
QString EfactWorkbench::sentMeanwhile(const QVariantMap& doc, const QVariant& indexBefore, const QString& nr)
{
    // An index of "123" both before and now, or an empty one now, gives no text; "456" now against
    // "123" before gives the busy text naming 456.
    const QString index = doc.value(QStringLiteral("index_incarcare")).toString();
    if (index.isEmpty() || index == indexBefore.toString()) return QString();
    return nax::screens::UploadLock::sentMeanwhileText(nr, index);
}

// Why a document read again under its upload lock is not to be uploaded now
// (empty when it is).
QString EfactWorkbench::freshRefusal(const QVariantMap& doc, const QVariant& indexBefore, const QString& nr)
{
    // The checks run in order: uploaded meanwhile, cancelled, not printed, then an index whose
    // state is not a refused one or that changed.
    if (const QString meanwhile = sentMeanwhile(doc, indexBefore, nr); !meanwhile.isEmpty()) return meanwhile;
    auto isSet = [&](const char* f) {
        const QVariant v = doc.value(QString::fromLatin1(f));
        // A missing field, a null or an empty string counts as unset; any other value, a numeric 0
        // included, counts as set.
        return v.isValid() && !v.isNull() && !(v.typeId() == QMetaType::QString && v.toString().isEmpty());
    };
    if (isSet("data_anulare")) return QStringLiteral("Factura este anulata");
    if (!isSet("data_listare")) return QStringLiteral("Factura nu este listata");
    const QString index = doc.value(QStringLiteral("index_incarcare")).toString();
    // An empty index passes whatever the state; a kept index passes only when IsRefusedState
    // accepts the state and the index is the one the action started from.
    if (!index.isEmpty() &&
        (!TfProcAnaf::IsRefusedState(doc.value(QStringLiteral("stare")).toString()) || index != indexBefore.toString()))
        return QStringLiteral("Factura nu are index de incarcare sau are index de incarcare si stare diferita de "
                              "\"nok\", nu se transmite.");
    return QString();
}

// The XML of the invoice a sending of all comes to next, made on a session of
// its own while the one before it uploads, with the partner's kind and the
// stamp of every row it was made from, read in the same statement. Under the
// invoice's lock the stamp is read again and, where it differs, the XML and
// the kind made again in the same statement: what goes is what the database
// makes at that moment, however long the upload before it lasted. Whatever
// fails here, the XML is made as usual, under the lock.
struct EfactWorkbench::XmlAhead {
    // The generator has no connection of its own, since it runs on the separate session through
    // ahead; the check under the lock runs on the main connection. copySettings points the session
    // at the same database.
    explicit XmlAhead(nax::db::Connection* from)
        : made(nullptr, QStringLiteral("select o_gen_xml_efactura(:pdatadoc, :ptipdoc, :pnrdoc), ") +
                            nax::screens::invoiceXmlStampSql() + QStringLiteral(", ") + TfProcAnaf::PartnerKindSql()),
          // the stamp read once; the XML and the kind made only when it changed
          again(from, QStringLiteral("with s as materialized (select ") + nax::screens::invoiceXmlStampSql() +
                          QStringLiteral(" as stamp) select s.stamp = :stamp as same, case when s.stamp = :stamp "
                                         "then null else o_gen_xml_efactura(:pdatadoc, :ptipdoc, :pnrdoc) end "
                                         "as pxmlef, case when s.stamp = :stamp then null else ") +
                              TfProcAnaf::PartnerKindSql() + QStringLiteral(" end as da_nu_persoana_juridica from s"))
    {
        session.copySettings(*from);
    }
    // Its own connection, so the next XML is generated while the main connection uploads.
    nax::db::Connection session;
    nax::db::Ahead ahead{&session};
    Query made;   // its shape: the XML, its stamp and the partner's kind
    Query again;  // under the lock
    // The document the pending XML was started for.
    DocKey key;
    // The XML and partner kind handed back by result().
    TfProcAnaf::MadeXml xml;
    bool off = false;  // no session to be had: the walk goes on without

    static QVariantHash params(const DocKey& k)
    {
        // The names match the :pdatadoc, :ptipdoc and :pnrdoc placeholders of both statements.
        return {{QStringLiteral("pdatadoc"), k.data_doc},
                {QStringLiteral("ptipdoc"), k.tip_doc},
                {QStringLiteral("pnrdoc"), k.nr_doc}};
    }
    void start(const DocKey& k)
    {
        // Once a start has failed, off stays set and later rows use the usual generation.
        if (off) return;
        key = k;
        off = !ahead.start(made, params(k));
    }
    // The statement for the lock's round trip when an XML was made ahead for k.
    Query* take(const DocKey& k)
    {
        // Cleared first, so an earlier result is not reused.
        xml = {};
        if (!ahead.pending()) return nullptr;
        // A key other than the one started (the walk skipped or reordered a row) drops the pending
        // work and falls back to the usual generation.
        if (k != key) {
            ahead.drop();
            return nullptr;
        }
        QStringList row;
        // The row holds the XML, its stamp and the partner's kind, in that order; a short row or
        // an empty XML falls back as well.
        if (!ahead.takeRow(&row) || row.size() < 3 || row[0].isEmpty()) return nullptr;
        xml.xml = row[0];
        // Postgres text for true is "t"; any other value gives false.
        xml.persJuridica = row[2] == QLatin1String("t");
        // Closed before rebinding, since it may still be open from the previous row.
        again.close();
        const QVariantHash p = params(k);
        for (auto it = p.cbegin(); it != p.cend(); ++it) again.setParam(it.key(), it.value());
        again.setParam(QStringLiteral("stamp"), row[1]);
        return &again;
    }
    // After that round trip: what was made ahead when nothing it was made
    // from changed, else what was made again
    TfProcAnaf::MadeXml result()
    {
        // Only a check that ran and answered "same" false replaces the XML made ahead; otherwise
        // that XML stays.
        if (again.isOpen() && !again.isEmpty() && !again.asBool(QStringLiteral("same")))
            xml = TfProcAnaf::MadeXmlOf(again);
        again.close();
        return xml;
    }
};

// A row of the sending of all: uploaded under its lock, and only if the database
// still says it is due; otherwise one line names it and why not.
void EfactWorkbench::uploadListed(nax::screens::UploadLockChain& locks, nax::screens::UploadMarkStatement& marks,
                                  const DocKey& key, const QVariant& listedIndex, bool* limited,
                                  XmlAhead* ahead, const DocKey* next)
{
    const QString nr = key.nr_doc;
    const QString env = mediu();
    // A skipped row gets its line and a separator, and nothing is uploaded.
    auto skip = [&](const QString& line) { Memo1->appendLines({line, separator()}); };
    // In one round trip: the lock, the document read afresh under it, its XML
    // made in case it goes (a document that does not go leaves its XML unused,
    // a refusal of it included), and its mark written when the lock is held
    // and none stands (a document that does not go has it deleted again).
    setDocReadKey(dsDocDeTrimis, key);
    // with an XML made ahead, only its stamp is read again, and the XML made
    // again when anything it was made from changed
    nax::db::Query* again = ahead ? ahead->take(key) : nullptr;
    // gen is either the check of the XML made ahead or the usual generator statement.
    nax::db::Query* gen = again ? again : fProcAnaf->Gen_xml_eFacturaStatement(key.data_doc, key.tip_doc, key.nr_doc);
    marks.setDoc(key.data_doc, key.tip_doc, key.nr_doc, env, dmCon->glUser);
    // refusals follows this order: 0 for the read, 1 for the XML, 2 for the mark.
    const QList<Query::Step> steps{{dsDocDeTrimis, true}, {gen, true}, {marks.query(), true}};
    QStringList refusals;
    // a refused lock statement undoes the mark of its commit: nothing stands, nothing went out
    const bool held = locks.take(key.data_doc, key.tip_doc, key.nr_doc, steps, &refusals);
    // The XML's refusal, at 1, is handled on its own below.
    const QString readRefusal = refusals.value(0), markRefusal = refusals.value(2);
    TfProcAnaf::MadeXml made;
    // The XML is taken only with the lock held and its step not refused; otherwise its refusal is
    // carried in made and reported as the upload's failure.
    if (held && refusals.value(1).isEmpty())
        made = again ? ahead->result() : TfProcAnaf::MadeXmlOf(*gen);
    else
        made.refusal = refusals.value(1);
    // Closed on every path, made or not.
    gen->close();
    const nax::screens::UploadMark mark = marks.take();
    // Only a mark this walk wrote is deleted again.
    const auto dropMark = [&] {
        if (mark.taken) fProcAnaf->DropUploadMark(key.data_doc, key.tip_doc, key.nr_doc, env, mark.start);
    };
    // Another session holds the lock: the row is named busy and passed over.
    if (!held) {
        dsDocDeTrimis->close();
        dropMark();
        return skip(nax::screens::UploadLock::busyText(nr));
    }
    // A refused read or mark is a database error that leaves the walk; the read's refusal is
    // preferred when both exist.
    if (!readRefusal.isEmpty() || !markRefusal.isEmpty()) {
        dsDocDeTrimis->close();
        dropMark();
        throw nax::db::DbError(readRefusal.isEmpty() ? markRefusal : readRefusal);
    }
    QVariantMap doc;
    try {
        doc = takeDocRead(dsDocDeTrimis, key);
    } catch (const nax::db::DbError&) {
        dropMark();
        throw;
    } catch (const std::exception& e) {  // no longer listed
        dropMark();
        return skip(QStringLiteral("nrFact=") + nr + QStringLiteral(", nu se transmite: ") + nax::kit::errorText(e));
    }
    // The first reason found wins: uploaded meanwhile, then the stored reason not to send, then
    // the fresh checks.
    QString reason = sentMeanwhile(doc, listedIndex, nr);
    if (reason.isEmpty()) reason = doc.value(QStringLiteral("motiv_netransmitere")).toString();
    if (reason.isEmpty()) reason = freshRefusal(doc, listedIndex, nr);
    if (!reason.isEmpty()) {
        dropMark();
        return skip(QStringLiteral("nrFact=") + nr + QStringLiteral(", nu se transmite: ") + reason);
    }
    // an upload whose mark stands: under way elsewhere, or of unknown outcome
    if (!mark.taken) {
        // A standing mark of unknown outcome is named with its own text; any other standing mark
        // reads as busy.
        if (mark.ofUnknownOutcome())
            return skip(QStringLiteral("nrFact=") + nr + QStringLiteral(", nu se transmite: ") + mark.unknownText(nr));
        return skip(nax::screens::UploadLock::busyText(nr));
    }
    // fProcAnaf is told which mark this upload stands under.
    fProcAnaf->SetUploadMark(key.data_doc, key.tip_doc, key.nr_doc, env, mark.start);
    // the next invoice's XML is made while this one uploads
    if (ahead && next) ahead->start(*next);
    // never with the foreign-partner parameter; on the path of the partner's
    // kind read with the XML; an XML that cannot be made is told as the
    // upload's failure
    uploadWithOutcome(key, false, made, true, limited);
}

namespace {
// A walk ended by the operator while it waited out the call limit, at the row named.
struct WaitCancelled {
    // The document number the walk stopped at.
    QString nr;
};

// For ("Transmiterea", "F1", 3, "transmise") the line reads "... la nrFact=F1; 3 facturi nu au
// fost transmise."
QString cancelledLine(const QString& walk, const QString& nr, int left, const QString& done)
{
    return QStringLiteral("%1 a fost oprita de operator in asteptarea limitei de apeluri ANAF (429), la nrFact=%2; "
                          "%3 facturi nu au fost %4.")
        .arg(walk, nr)
        .arg(left)
        .arg(done);
}

}  // namespace

// Returns true on the second limit for the same row, so the caller stops the walk. On the first it
// logs the line, shows the bar with a countdown and pauses RetryAfterSecs() seconds (60 gives
// 60000 ms); a cancel throws WaitCancelled, and false tells the caller to repeat the row.
bool EfactWorkbench::limitReached(const QString& nr, int attempt)
{
    if (attempt > 0) return true;
    const int secs = fProcAnaf->RetryAfterSecs();
    Memo1->appendLine(TfProcAnaf::CallLimitLine(nr, secs, true));
    // The wait is that of a request: windows draw (the line above first), the
    // wait cursor shows, input is dropped; only Escape and "Anuleaza" are taken.
    const auto left = [this, nr](int s) {
        LabelAsteptare->setText(QStringLiteral("Limita de apeluri ANAF (429): nrFact=%1 se reia peste %2 secunde. "
                                               "Esc sau \"Anuleaza\" opreste actiunea.")
                                    .arg(nr)
                                    .arg(s));
    };
    PanelAsteptare->setVisible(true);
    // The custom deleter hides the bar on each way out of the function, the WaitCancelled throw
    // included.
    const std::unique_ptr<QWidget, void (*)(QWidget*)> hide(PanelAsteptare, [](QWidget* w) { w->setVisible(false); });
    if (!nax::gui::pause(secs * 1000, ButtonAnuleazaAsteptarea, left)) throw WaitCancelled{nr};
    return false;
}

// ============================================================== search, sending, state

void EfactWorkbench::ButtonCautaClick()
{
    // The range is bound, and the list is opened or refreshed before its two detail grids.
    dsDoc->setParam(QStringLiteral("pDataIncep"), cxDateEditDataIncep->date());
    dsDoc->setParam(QStringLiteral("pDataSfarsit"), cxDateEditDataSfarsit->date());
    nax::kit::openOrRefresh(dsDoc);
    nax::kit::openOrRefresh(dsDocPoz);
    nax::kit::openOrRefresh(dsAnafEFactMsg);
}

void EfactWorkbench::ButtonTrimiteXmlFactClick()
{
    using nax::ui::Button;
    // 1. something to send
    requireRows();
    nax::screens::recordKeptIndexes(this);
    // 2. the document is fixed by its key now and judged by what the database holds
    const DocKey key = currentKey();
    // doc is the row as the database holds it, not the grid's copy.
    QVariantMap doc = readDoc(key);
    // Same test of a set value as in freshRefusal.
    auto isSet = [&](const char* f) {
        const QVariant v = doc.value(QString::fromLatin1(f));
        return v.isValid() && !v.isNull() && !(v.typeId() == QMetaType::QString && v.toString().isEmpty());
    };
    // 3., 4.
    if (isSet("data_anulare")) throw std::runtime_error("Factura este anulata");
    if (!isSet("data_listare")) throw std::runtime_error("Factura nu este listata");
    // 5. sent before: Cancel is the default
    if (doc.value(QStringLiteral("motiv_netransmitere")).toString() == kTrimisaAnterior &&
        !nax::kit::confirm(this,
                           QStringLiteral("Factura trimisa anterior la ANAF, vedeti \"Mesaje descarcate la "
                                          "factura\". Sunteti siguri ca doriti sa transmiteti?"),
                           Button::Cancel))
        return;
    // 6. a pending state is asked first; the document is then read again by its
    // key, wherever the refreshed list has put the cursor
    if (isSet("index_incarcare") && doc.value(QStringLiteral("stare")).toString() != QLatin1String("ok")) {
        verifStare(key);
        // verifStare refreshed the list, so the document is read again by its key.
        doc = readDoc(key);
    }
    // 7. only a refused upload ("nok", or not taken by the system) is sent again
    if (isSet("index_incarcare") && !TfProcAnaf::IsRefusedState(doc.value(QStringLiteral("stare")).toString()))
        throw std::runtime_error("Factura nu are index de incarcare sau are index de incarcare si stare diferita de "
                                 "\"nok\", nu se transmite.");
    // 8. the foreign-partner flag against the partner's country
    const bool implied = doc.value(QStringLiteral("adr_cod_iso_tara")).toString() != QLatin1String("RO");
    // A box that disagrees with the country asks for confirmation; a refusal puts the box back to
    // the country's value and stops.
    if (cxCheckBoxPartExtern->isChecked() != implied) {
        if (!nax::kit::confirm(this, QStringLiteral("Ati modificat bifa \"Part.Extern\" (partener din afara "
                                                    "Romaniei), sunteti siguri ca doriti sa transmiteti?"))) {
            cxCheckBoxPartExtern->setChecked(implied);
            return;
        }
    } else if (cxCheckBoxPartExtern->isChecked()) {
        if (!nax::kit::confirm(this, QStringLiteral("Factura se trimite cu \"Part.Extern\" (partener din afara "
                                                    "Romaniei), sunteti sigur ca doriti sa transmiteti")))
            return;
    }
    // 9.
    const bool pExtern = cxCheckBoxPartExtern->isChecked();
    {
        // one operator at a time, and the guards again on what the database holds now
        nax::screens::UploadLock lock(dmCon->conNax, key.data_doc, key.tip_doc, key.nr_doc);
        // Another operator holds the lock: the action stops with the busy text.
        if (!lock.held()) throw std::runtime_error(nax::screens::UploadLock::busyText(key.nr_doc).toStdString());
        // The fresh read is judged against the index read before the questions, so an upload by
        // someone else during the dialogs is caught.
        const QString refusal = freshRefusal(readDoc(key), doc.value(QStringLiteral("index_incarcare")), key.nr_doc);
        if (!refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
        QString start;
        // A mark that cannot be claimed ends the action without an upload.
        if (!nax::screens::claimUploadMark(this, dmCon->conNax, key.data_doc, key.tip_doc, key.nr_doc, mediu(), start))
            return;
        fProcAnaf->SetUploadMark(key.data_doc, key.tip_doc, key.nr_doc, mediu(), start);
        // the XML as the database makes it now, on the path of the partner's
        // kind read with it (the row read above is from before the questions)
        uploadWithOutcome(key, pExtern,
                          fProcAnaf->Gen_xml_eFacturaWithKind(key.data_doc, key.tip_doc, key.nr_doc), false);
    }
    // 10.
    dsDoc->refresh();
}

namespace {
// A walk stopped by the authority's call limit, at the row named.
struct LimitStop {
    // The document number the walk stopped at.
    QString nr;
};

}  // namespace

void EfactWorkbench::ButtonTrimiteXmlFactTotClick()
{
    TfProcAnaf::TokenRun token(*fProcAnaf);  // read once for both walks (again after a 401)
    nax::screens::recordKeptIndexes(this);
    // 1. the state check of all first, with its own lines; the call limit stops both
    if (verifStareTot()) return;
    // 2., 3.: the state check has just refreshed the list, as its last step
    Memo1->appendLine(QStringLiteral("Incepe transmitere XML facturi"));
    Memo1->appendLine(separator());
    // 4. the rows shown, in their order, that have no reason not to be sent
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::BeforeWork;
    opt.keyFields = {QStringLiteral("data_doc"), QStringLiteral("tip_doc"), QStringLiteral("nr_doc")};
    opt.busy = actionButtons();
    // A row is due only when its reason not to send is null.
    const auto due = [](const QVariant& motiv) { return motiv.isNull(); };
    opt.process = [due](const nax::kit::WalkRow& r) { return due(r.value(QStringLiteral("motiv_netransmitere"))); };
    QList<DocKey> toGo;  // in the order the walk comes to them
    // The due rows are gathered before the walk, in the grid's order, by the same rule the walk
    // uses.
    for (int i = 0; i < cxGrid1->visibleRowCount(); ++i)
        if (due(cxGrid1->valueAt(i, QStringLiteral("motiv_netransmitere"))))
            toGo.append({cxGrid1->valueAt(i, QStringLiteral("data_doc")).toDate(),
                         cxGrid1->valueAt(i, QStringLiteral("tip_doc")).toString(),
                         cxGrid1->valueAt(i, QStringLiteral("nr_doc")).toString()});
    // Kept for the closing line: those not done are toSend - done.
    const int toSend = int(toGo.size());
    int done = 0, at = 0;
    // the invoice due after this one, if the walk still finds it where it was
    const auto nextAfter = [&toGo, &at](const DocKey& k) -> const DocKey* {
        // The search starts one before the last position, so rows in order cost little. With toGo
        // [A, B, C]: A gives B and at=2... rather at=1, B gives C and at=2, C gives null and at=3;
        // a key not in toGo gives null and leaves at unchanged.
        for (int i = qMax(0, at - 1); i < toGo.size(); ++i) {
            if (toGo[i] != k) continue;
            at = i + 1;
            return at < toGo.size() ? &toGo[at] : nullptr;
        }
        return nullptr;
    };
    // The lock chain, the mark statement and the XML made ahead live for the whole walk.
    nax::screens::UploadLockChain locks(dmCon->conNax);
    nax::screens::UploadMarkStatement marks(dmCon->conNax);
    XmlAhead ahead(dmCon->conNax);
    try {
        nax::kit::walkShownRows(*cxGrid1, opt, [&, this](const nax::kit::WalkRow& r) {
            DocKey key;
            key.data_doc = r.value(QStringLiteral("data_doc")).toDate();
            key.tip_doc = r.value(QStringLiteral("tip_doc")).toString();
            key.nr_doc = r.value(QStringLiteral("nr_doc")).toString();
            const DocKey* next = nextAfter(key);
            // limited is cleared each attempt; the first limit waits and repeats the row, the
            // second throws LimitStop.
            for (int attempt = 0;; ++attempt) {
                bool limited = false;
                uploadListed(locks, marks, key, r.value(QStringLiteral("index_incarcare")), &limited,
                             &ahead, next);
                if (!limited) break;
                if (limitReached(key.nr_doc, attempt)) throw LimitStop{key.nr_doc};
            }
            // done counts the rows the walk finished, sent or skipped with a line, so the closing
            // count names only those not reached.
            ++done;
        });
    } catch (const LimitStop& stop) {
        Memo1->appendLines({QStringLiteral("Transmiterea s-a oprit: limita de apeluri pe minut a ANAF (429) a fost "
                                           "atinsa din nou la nrFact=%1; %2 facturi nu au fost transmise.")
                                .arg(stop.nr)
                                .arg(toSend - done),
                            separator()});
    } catch (const WaitCancelled& stop) {
        Memo1->appendLines({cancelledLine(QStringLiteral("Transmiterea"), stop.nr, toSend - done,
                                          QStringLiteral("transmise")),
                            separator()});
    }
    // 5.
    dsDoc->refresh();
    Memo1->appendLine(QStringLiteral("Sfarsit transmitere XML facturi"));
    Memo1->appendLine(separator());
}

// The state of the current document alone; its lines replace the log's.
void EfactWorkbench::ButtonVerifStatusFactClick() { verifStare(currentKey()); }

void EfactWorkbench::ButtonVerifStatusTotClick() { verifStareTot(); }

// Returns true when the walk was stopped by the call limit or by the operator, which makes the
// send-all end before sending.
bool EfactWorkbench::verifStareTot()
{
    TfProcAnaf::TokenRun token(*fProcAnaf);  // read once for the walk (again after a 401)
    Memo1->clear();
    Memo1->appendLine(QStringLiteral("Incepe verificare stare"));
    Memo1->appendLine(separator());
    // The list must have been searched first.
    if (!dsDoc->isOpen()) throw nax::db::DbError(QStringLiteral("Interogarea nu este deschisa."));
    // Refreshed first, so the walk judges the states as stored now.
    dsDoc->refresh();
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::BeforeWork;
    opt.keyFields = {QStringLiteral("data_doc"), QStringLiteral("tip_doc"), QStringLiteral("nr_doc")};
    opt.busy = actionButtons();
    // every row yields; only those with a state to ask for become current
    opt.yieldForSkipped = true;
    // Due when an index is kept and the state is not "ok": index "123" with an empty state is
    // checked, with "ok" it is passed over.
    const auto due = [](const QVariant& index, const QVariant& stare) {
        return !index.isNull() && !index.toString().isEmpty() && stare.toString() != QLatin1String("ok");
    };
    opt.process = [due](const nax::kit::WalkRow& r) {
        return due(r.value(QStringLiteral("index_incarcare")), r.value(QStringLiteral("stare")));
    };
    // toCheck is counted over the shown rows before the walk, for the closing count.
    int toCheck = 0, done = 0;
    for (int i = 0; i < cxGrid1->visibleRowCount(); ++i)
        toCheck += due(cxGrid1->valueAt(i, QStringLiteral("index_incarcare")),
                       cxGrid1->valueAt(i, QStringLiteral("stare")));
    bool stopped = false;
    try {
        nax::kit::walkShownRows(*cxGrid1, opt, [this, &done](const nax::kit::WalkRow& r) {
            DocKey key;
            key.data_doc = r.value(QStringLiteral("data_doc")).toDate();
            key.tip_doc = r.value(QStringLiteral("tip_doc")).toString();
            key.nr_doc = r.value(QStringLiteral("nr_doc")).toString();
            const QString nr = key.nr_doc;
            int code = 0;
            QString text, content;
            for (int attempt = 0;; ++attempt) {
                // code is reset each attempt, so a call that throws is not read as the previous
                // attempt's 429.
                code = 0;
                QString failure;
                try {
                    opStare(key, code, text, content);
                } catch (const std::exception& e) {
                    failure = nax::kit::errorText(e);
                }
                // the authority's call limit: nothing was answered, the row goes again after the wait
                if (code == 429) {
                    if (limitReached(nr, attempt)) throw LimitStop{nr};
                    continue;
                }
                // done grows once per row that got an answer or a failure, not per waited retry.
                ++done;
                if (!failure.isEmpty()) {
                    Memo1->appendLines({QStringLiteral("nrFact=") + nr + QStringLiteral(", err=") + failure, separator()});
                    return;
                }
                break;
            }
            // A 200 answer gives only the outcome line; any other code gives the code, the content
            // and a separator.
            if (code == 200)
                Memo1->appendLine(stareLine(nr));
            else
                Memo1->appendLines({QStringLiteral("nrFact=") + nr + QStringLiteral(", err. http, StatusCode=") +
                                        QString::number(code),
                                    QStringLiteral("nrFact=") + nr + QStringLiteral(", content=") + content,
                                    separator()});
        });
    } catch (const LimitStop& stop) {
        stopped = true;
        Memo1->appendLines({QStringLiteral("Verificarea s-a oprit: limita de apeluri pe minut a ANAF (429) a fost "
                                           "atinsa din nou la nrFact=%1; %2 facturi nu au fost verificate.")
                                .arg(stop.nr)
                                .arg(toCheck - done),
                            separator()});
    } catch (const WaitCancelled& stop) {
        stopped = true;
        Memo1->appendLines({cancelledLine(QStringLiteral("Verificarea"), stop.nr, toCheck - done,
                                          QStringLiteral("verificate")),
                            separator()});
    }
    // The list is refreshed whether or not the walk stopped.
    dsDoc->refresh();
    Memo1->appendLine(QStringLiteral("Sfarsit verificare stare"));
    Memo1->appendLine(separator());
    return stopped;
}

void EfactWorkbench::ButtonValidareAPIClick()
{
    // A failed call leaves one line; a reply gives valid or not valid with the authority's error.
    requireRows();
    const DocKey key = currentKey();
    bool validat = false;
    QString err;
    try {
        opValidare(key, validat, err);
    } catch (const std::exception& e) {
        Memo1->appendLine(QStringLiteral("nrFact=") + key.nr_doc + QStringLiteral(", err=") + nax::kit::errorText(e));
        return;
    }
    if (validat)
        Memo1->appendLine(QStringLiteral("nrFact=") + key.nr_doc + QStringLiteral(", fisierul XML este valid"));
    else
        Memo1->appendLine(QStringLiteral("nrFact=") + key.nr_doc + QStringLiteral(", fisierul XML nu este valid. ") +
                          err);
}

// Clears the answer log of the "Facturi" tab.
void EfactWorkbench::Button1Click() { Memo1->clear(); }

void EfactWorkbench::ButtonAlteInfClick()
{
    // With no such window nothing happens; otherwise it is shown and brought to the front.
    if (!fDocEfact) return;
    fDocEfact->show();
    fDocEfact->raise();
    fDocEfact->activateWindow();
}

void EfactWorkbench::ButtonAdrLivrClick()
{
    // Same pattern for the delivery address window.
    if (!fAdresaLivrare) return;
    fAdresaLivrare->show();
    fAdresaLivrare->raise();
    fAdresaLivrare->activateWindow();
}

void EfactWorkbench::ButtonTesteazaTokenClick()
{
    // The message is reached only when the token test returns without throwing.
    fProcAnaf->TestOAuthAnaf(QStringLiteral("eFact"));
    nax::kit::info(this, QStringLiteral("Server ANAF functional, access token valid"));
}

void EfactWorkbench::Button3Click()
{
    // Same pattern for the retransmission window.
    if (!fRetransmitereXML) return;
    fRetransmitereXML->show();
    fRetransmitereXML->raise();
    fRetransmitereXML->activateWindow();
}

// ============================================================== files, answers, exports

QString EfactWorkbench::genXml(const DocKey& k)
{
    // The XML as the database generates it at the time of the call.
    return fProcAnaf->Gen_xml_eFactura(k.data_doc, k.tip_doc, k.nr_doc);
}

void EfactWorkbench::ButtonGenXmlClick()
{
    requireRows();
    const DocKey key = currentKey();
    // Spaces are removed from the number before safeFileName, so "F 12" dated by the pattern
    // yyyy.MM.dd gives "EFactura_<date>_F12.xml".
    QString nr = key.nr_doc;
    nr.remove(u' ');
    const QString proposed = QStringLiteral("EFactura_") + key.data_doc.toString(QStringLiteral("yyyy.MM.dd")) +
                             u'_' + nax::kit::safeFileName(nr) + QStringLiteral(".xml");
    const QString path = nax::kit::askFilePath(this, nax::kit::FileDialogKind::Open,
                                               ButtonGenXml->text(), proposed, QStringLiteral("*.xml"));
    // An empty path means the dialog was dismissed.
    if (path.isEmpty()) return;
    // The XML is generated only after a path is chosen, and written as UTF-8 in one atomic step; a
    // non-empty reason becomes the error.
    const QByteArray bytes = genXml(key).toUtf8();
    if (const QString why = nax::writeFileAtomically(path, bytes); !why.isEmpty())
        throw std::runtime_error(QStringLiteral("Fisierul %1 nu poate fi scris: %2").arg(path, why).toStdString());
    const QString full = QFileInfo(path).absoluteFilePath();
    LabelPathSaveFile->setPath(full);
    nax::ui::shell().open(full, nax::ui::ShowMode::Hidden);
}

void EfactWorkbench::LabelPathSaveFileClick()
{
    // A blank or whitespace path is ignored.
    const QString p = LabelPathSaveFile->path();
    if (p.trimmed().isEmpty()) return;
    nax::ui::shell().open(p, nax::ui::ShowMode::Hidden);
}

void EfactWorkbench::ButtonXmlToPDFClick()
{
    requireRows();
    const DocKey key = currentKey();
    const QString xml = genXml(key);
    // the standard follows the XML's root, as the viewer's does; named after the document number
    const QString file = opPdf(xml, key.nr_doc,
                               nax::anaf::isCreditNote(xml) ? QStringLiteral("CreditNote") : QStringLiteral("Invoice"));
    nax::ui::shell().open(file, nax::ui::ShowMode::Normal);
}

QVariant EfactWorkbench::currentMsg(const QString& field) const
{
    // With no answers or no current row an invalid value is returned, whose text and bytes are
    // empty.
    if (!dsAnafEFactMsg->isOpen() || dsAnafEFactMsg->currentRow() < 0) return QVariant();
    return dsAnafEFactMsg->value(field);
}

void EfactWorkbench::viewAnswer(const QString& textField, const QString& entryPrefix, const QString& missing)
{
    // The entry name is the prefix, the upload index and ".xml": prefix "semnatura_" and index
    // "123" give "semnatura_123.xml". With neither stored text nor archive the missing message is
    // thrown.
    const QString text = currentMsg(textField).toString();
    const QByteArray zip = currentMsg(QStringLiteral("mesaj_zip")).toByteArray();
    const QString index = currentMsg(QStringLiteral("index_incarcare")).toString();
    if (text.isEmpty() && zip.isEmpty()) throw std::runtime_error(missing.toStdString());
    const QString name = entryPrefix + index + QStringLiteral(".xml");
    if (zip.isEmpty()) {
        nax::kit::showViewingCopy(name, text);
        return;
    }
    // the archive wins over the stored text
    nax::ZipReader reader(zip);
    // A stored archive is read for the named entry, and the stored text is not used; a missing
    // entry throws ZipError.
    const int at = reader.find(name, true);
    if (at < 0)
        throw nax::ZipError(QStringLiteral("Arhiva mesajului nu contine fisierul %1.").arg(name));
    nax::kit::showViewingCopy(name, QString::fromUtf8(reader.read(at)));
}

void EfactWorkbench::ButtonVeziXmlClick()
{
    viewAnswer(QStringLiteral("mesaj"), QString(), QStringLiteral("Nu aveti mesaj descarcat."));
}

void EfactWorkbench::ButtonVeziXmlSemnaturaClick()
{
    viewAnswer(QStringLiteral("mesaj_semnatura"), QStringLiteral("semnatura_"),
               QStringLiteral("Nu aveti mesaj semnatura descarcat."));
}

void EfactWorkbench::ButtonDescarcaZipClick()
{
    // The proposed name is the upload index with ".zip"; the bytes are written in one atomic step.
    const QByteArray zip = currentMsg(QStringLiteral("mesaj_zip")).toByteArray();
    if (zip.isEmpty()) throw std::runtime_error("Fisierul zip nu este descarcat.");
    const QString proposed =
        nax::kit::safeFileName(currentMsg(QStringLiteral("index_incarcare")).toString() + QStringLiteral(".zip"));
    const QString path = nax::kit::askFilePath(this, nax::kit::FileDialogKind::Save,
                                               ButtonDescarcaZip->text(), proposed,
                                               QStringLiteral("*.zip"), QStringLiteral("zip"));
    if (path.isEmpty()) return;
    if (const QString why = nax::writeFileAtomically(path, zip); !why.isEmpty())
        throw std::runtime_error(QStringLiteral("Fisierul %1 nu poate fi scris: %2").arg(path, why).toStdString());
}

void EfactWorkbench::ButtonExportExcelClick()
{
    // Exports the documents grid as shown, proposing "FacturiElectronice.xlsx".
    nax::kit::exportGridInteractive(this, *cxGrid1, QStringLiteral("FacturiElectronice.xlsx"),
                                    nax::kit::ExportConfirm::WithFileName);
}

void EfactWorkbench::cxGrid4DBTableView1cod_cpv_clientPropertiesButtonClick()
{
    // Needs a current document and a current line; with no editor window nothing happens.
    requireRows();
    if (!dsDocPoz->isOpen() || dsDocPoz->currentRow() < 0) throw std::runtime_error("Nu aveti inregistrari.");
    if (!fPartenerArticolCpv) return;
    fPartenerArticolCpv->pPartener = dsDoc->asString(QStringLiteral("partener"));
    fPartenerArticolCpv->pArticol = dsDocPoz->asString(QStringLiteral("articol"));
    // The editor runs modally for the partner and article, and the lines are refreshed after it so
    // a new client code shows.
    fPartenerArticolCpv->exec();
    dsDocPoz->refresh();
}

void EfactWorkbench::Label3Click()
{
    // Help pages are opened through helpPage on the configured help host.
    nax::ui::shell().open(helpPage(QStringLiteral("help_nax/Documentatie_RO_e_Factura.html")),
                          nax::ui::ShowMode::Normal);
}

void EfactWorkbench::Label2Click()
{
    // The list of public entities on the authority's extranet.
    nax::ui::shell().open(kExtranetHost + QStringLiteral("/anaf/extranet/EXECUTIEBUGETARA/alte_rapoarte/alte_rapoarte2"),
                          nax::ui::ShowMode::Normal);
}

void EfactWorkbench::Label9Click()
{
    nax::ui::shell().open(helpPage(QStringLiteral("help_nax/Mod_completare_BT_eFactura.html")),
                          nax::ui::ShowMode::Normal);
}

void EfactWorkbench::Label7Click()
{
    // Opens a PDF page of the help site.
    nax::ui::shell().open(helpPage(QStringLiteral("help_nax/OPANAF_12_2022.pdf")), nax::ui::ShowMode::Normal);
}

// ============================================================== hidden message-list tab

void EfactWorkbench::setListGridSource(bool on)
{
    // While detached the grid shows no rows; the tables are refilled and then the source is set
    // back.
    cxGrid2Proxy->setSourceModel(on ? dsListaMesaje : nullptr);
}

void EfactWorkbench::ButtonGetListaMesajeClick()
{
    // The day count comes from the combo box; a 200 answer fills the client rows, any other gives
    // the code lines in the list log.
    int code = 0;
    QString text, content;
    if (tokenMode())
        fProcAnaf->GetListaMesajeApi(mediu(), ComboBoxNrZile->currentText(), dmCon->glEuCuiNum, code, text, content);
    else
        fProcAnaf->GetListaMesaje(mediu(), ComboBoxNrZile->currentText(), dmCon->glEuCuiNum, code, text, content);
    if (code == 200) {
        fProcAnaf->ListaMesajeToDs(content, QStringLiteral("Client"), *dsListaMesaje);
        return;
    }
    Memo2->appendLine(QStringLiteral("StatusCode=") + QString::number(code));
    if (tokenMode()) Memo2->appendLine(QStringLiteral("StatusText=") + text);
    // the refusal's reason, in either mode
    if (tokenMode() || !content.isEmpty()) Memo2->appendLine(QStringLiteral("ListaMesaje=") + content);
}

void EfactWorkbench::ButtonGetListaMesajePagClick()
{
    // Both tables are closed and the grid detached before the first request, and the buttons stay
    // disabled for the whole fetch.
    Memo2->clear();
    dsListaMesaje->close();
    dsListaMesajeToate->close();
    setListGridSource(false);
    nax::kit::BusyGuard busy(actionButtons());
    bool complete = false;
    try {
        // pages starts at 1 and takes the total each answer reports: a first answer of 3 brings
        // pages 2 and 3, and a later answer of 2 ends the loop after page 2.
        int pages = 1;
        for (int page = 1; page <= pages; ++page) {
            // The event loop is yielded before each page so the window keeps drawing.
            nax::ui::eventLoop().yield();
            int code = 0;
            QString text, content;
            const QDateTime start = cxDateEditListaMesajeStartTime->dateTime();
            const QDateTime end = cxDateEditListaMesajeEndTime->dateTime();
            if (tokenMode())
                fProcAnaf->GetListaMesajeCuPagApi(mediu(), start, end, dmCon->glEuCuiNum, QString::number(page), code,
                                                  text, content);
            else
                fProcAnaf->GetListaMesajeCuPag(mediu(), start, end, dmCon->glEuCuiNum, QString::number(page), code,
                                               text, content);
            // the refusal comes quoted (masked, cut) from the list operation
            if (code != 200)
                throw std::runtime_error((QStringLiteral("(%1) StatusCode= %2. Eroare = ")
                                              .arg(tokenMode() ? QStringLiteral("GetListaMesajeCuPagApi")
                                                               : QStringLiteral("GetListaMesajeCuPag"))
                                              .arg(code)
                                          + (content.isEmpty() ? QStringLiteral("Raspunsul ANAF este gol.") : content))
                                             .toStdString());
            const QJsonObject o = TfProcAnaf::ReadJsonObject(content, QStringLiteral("GetListaMesajeCuPag"));
            // An "eroare" field in the JSON ends the fetch with its text.
            if (o.contains(QStringLiteral("eroare")))
                throw std::runtime_error(
                    (QStringLiteral("eroare=") + TfProcAnaf::JsonText(o, QStringLiteral("eroare"), QString()))
                        .toStdString());
            // the page count must be a whole number; a guess would skip or invent pages
            const QString total = TfProcAnaf::JsonText(o, QStringLiteral("numar_total_pagini"),
                                                       QStringLiteral("GetListaMesajeCuPag"));
            bool ok = false;
            const int n = total.toInt(&ok);
            if (!ok)
                throw std::runtime_error(
                    QStringLiteral("Numarul total de pagini nu este un numar intreg: %1").arg(total).toStdString());
            pages = n;
            // Each page feeds both tables: the company's own rows and the full list.
            fProcAnaf->ListaMesajeToDs(content, QStringLiteral("Client"), *dsListaMesaje);
            fProcAnaf->ListaMesajeToDs(content, QStringLiteral("Toate"), *dsListaMesajeToate);
        }
        complete = true;
    } catch (...) {
        setListGridSource(true);
        throw;
    }
    setListGridSource(true);
    // The "no messages" line is written only after a complete fetch that found no company rows.
    if (complete && dsListaMesaje->count() == 0) Memo2->appendLine(QStringLiteral("Nu sunt mesaje..."));
}

void EfactWorkbench::ButtonDescarcaMesajClick()
{
    const QModelIndex cur = cxGrid2->currentIndex();
    // The current row through the proxy; with none, the first row shown; with no rows, -1, for
    // which val gives empty text.
    const int row = cur.isValid() ? cxGrid2Proxy->mapToSource(cur).row()
                                  : (dsListaMesaje->count() > 0 && cxGrid2Proxy->rowCount() > 0
                                         ? cxGrid2Proxy->mapToSource(cxGrid2Proxy->index(0, 0)).row()
                                         : -1);
    auto val = [&](const char* f) { return row < 0 ? QString() : dsListaMesaje->value(row, QString::fromLatin1(f)); };
    if (val("id").isEmpty())
        throw std::runtime_error(
            "Id mesaj este null (trebuie sa aveti mesaje in tabela \"Lista Mesaje\").");
    nax::kit::openOrRefresh(dsAnafEFactMsg);
    // Received invoices are not downloaded here.
    if (val("tip") == QLatin1String("FACTURA PRIMITA")) return;
    const QString proposed =
        nax::kit::safeFileName(QStringLiteral("mesaj_eFact_") + val("id_solicitare") + QStringLiteral(".zip"));
    const QString path = nax::kit::askFilePath(this, nax::kit::FileDialogKind::Open,
                                               ButtonDescarcaMesaj->text(), proposed, QStringLiteral("*.zip"));
    if (path.isEmpty()) return;
    int code = 0;
    QString text;
    // The archive is written to the chosen path.
    if (tokenMode())
        fProcAnaf->GetMesajApi(mediu(), val("id"), val("id_solicitare"), val("detalii"), val("tip"), val("data_creare"),
                               path, code, text);
    else
        fProcAnaf->GetMesaj(mediu(), val("id"), val("id_solicitare"), val("detalii"), val("tip"), val("data_creare"),
                            path, code, text);
    if (code == 200) {
        Memo2->appendLine(QStringLiteral("S-a preluat fisierul \"") + path + u'"');
    } else {
        Memo2->appendLine(QStringLiteral("StatusCode=") + QString::number(code));
        Memo2->appendLine(QStringLiteral("StatusText=") + text);
    }
    // Refreshed so the downloaded answer shows under its document.
    nax::kit::openOrRefresh(dsAnafEFactMsg);
}

void EfactWorkbench::ButtonDescarcaToateMesajeleClick()
{
    Memo2->clear();
    // 1. every listed message not stored yet; what happens here is not reported
    if (dsListaMesajeToate->count() > 0) {
        Memo2->appendLine(QStringLiteral("Incepe preluarea mesajelor..."));
        // Rows already stored are passed over after a single-row existence query; the failure of a
        // row is caught and the loop goes on.
        for (int r = 0; r < dsListaMesajeToate->count(); ++r) {
            auto v = [&](const char* f) { return dsListaMesajeToate->value(r, QString::fromLatin1(f)); };
            try {
                dsAnafEfactMsgToateUnu->setParam(QStringLiteral("data_creare"), v("data_creare"));
                dsAnafEfactMsgToateUnu->setParam(QStringLiteral("id"), v("id"));
                dsAnafEfactMsgToateUnu->open();
                const bool stored = !dsAnafEfactMsgToateUnu->isEmpty();
                dsAnafEfactMsgToateUnu->close();
                if (stored) continue;
                int code = 0;
                QString text, errIns;
                if (tokenMode())
                    fProcAnaf->GetMesajToateApi(mediu(), v("id"), v("id_solicitare"), v("cif"), v("detalii"), v("tip"),
                                                v("data_creare"), QString(), code, text, errIns);
                else
                    fProcAnaf->GetMesajToate(mediu(), v("id"), v("id_solicitare"), v("cif"), v("detalii"), v("tip"),
                                             v("data_creare"), QString(), code, text, errIns);
            } catch (const std::exception&) {
            }
        }
    }
    // Without company rows the second pass throws, after the first pass has already run.
    if (dsListaMesaje->count() == 0)
        throw std::runtime_error(
            "Id mesaj este null (trebuie sa aveti mesaje in tabela \"Lista Mesaje\").");
    nax::kit::openOrRefresh(dsAnafEFactMsg);
    // 2. the answers of the company's documents, over the rows the list grid shows
    QVector<int> rows;
    // Source rows are taken in the order the grid shows them, so rows hidden by a filter are not
    // downloaded.
    for (int i = 0; i < cxGrid2Proxy->rowCount(); ++i) rows << cxGrid2Proxy->mapToSource(cxGrid2Proxy->index(i, 0)).row();
    for (int r : rows) {
        auto v = [&](const char* f) { return dsListaMesaje->value(r, QString::fromLatin1(f)); };
        // Received invoices are passed over, as in the single download.
        if (v("tip") == QLatin1String("FACTURA PRIMITA")) continue;
        try {
            // An answer already stored is not downloaded again.
            dsAnafEfactMsgUnu->setParam(QStringLiteral("data_creare"), v("data_creare"));
            dsAnafEfactMsgUnu->setParam(QStringLiteral("id"), v("id"));
            dsAnafEfactMsgUnu->open();
            const bool stored = !dsAnafEfactMsgUnu->isEmpty();
            dsAnafEfactMsgUnu->close();
            if (stored) continue;
            int code = 0;
            QString text;
            if (tokenMode())
                fProcAnaf->GetMesajApi(mediu(), v("id"), v("id_solicitare"), v("detalii"), v("tip"), v("data_creare"),
                                       QString(), code, text);
            else
                fProcAnaf->GetMesaj(mediu(), v("id"), v("id_solicitare"), v("detalii"), v("tip"), v("data_creare"),
                                    QString(), code, text);
            if (code == 200) {
                Memo2->appendLine(QStringLiteral("S-a preluat mesajul. Id=") + v("id"));
            } else {
                Memo2->appendLine(QStringLiteral("StatusCode=") + QString::number(code));
                Memo2->appendLine(QStringLiteral("StatusText=") + text);
            }
        } catch (const std::exception& e) {
            Memo2->appendLine(QStringLiteral("err=") + nax::kit::errorText(e));
        }
    }
    Memo2->appendLine(QStringLiteral("Gata."));
    nax::kit::openOrRefresh(dsAnafEFactMsg);
}

void EfactWorkbench::ButtonClearMemoClick() { Memo2->clear(); }

// ============================================================== hidden self-invoice tab

void EfactWorkbench::Button2Click()
{
    // The range is bound, and the self-invoices opened or refreshed.
    dsAnafEfactMsgToate->setParam(QStringLiteral("pDataIncep"), cxDateEditDtIncep->date());
    dsAnafEfactMsgToate->setParam(QStringLiteral("pDataSfarsit"), cxDateEditDtSfarsit->date());
    nax::kit::openOrRefresh(dsAnafEfactMsgToate);
}

void EfactWorkbench::updateMsgFacturaXml()
{
    // Takes "<msg_index_incarcare>.xml" from the stored archive, writes it to msg_factura_xml
    // through the update table and refreshes, so the columns decoded from the XML are read again.
    Query* q = dsAnafEfactMsgToate;
    if (!q->isOpen() || q->currentRow() < 0) throw std::runtime_error("Nu aveti inregistrari.");
    const QString name = q->asString(QStringLiteral("msg_index_incarcare")) + QStringLiteral(".xml");
    nax::ZipReader reader(q->asBytes(QStringLiteral("msg_zip")));
    const int at = reader.find(name, true);
    if (at < 0) throw nax::ZipError(QStringLiteral("Arhiva mesajului nu contine fisierul %1.").arg(name));
    const QString xml = QString::fromUtf8(reader.read(at));
    q->edit();
    q->setValue(QStringLiteral("msg_factura_xml"), xml);
    q->post();
    q->refresh();
}

void EfactWorkbench::ButtonVeziXmlAutofacturaClick()
{
    Query* q = dsAnafEfactMsgToate;
    if (!q->isOpen() || q->currentRow() < 0) throw std::runtime_error("Nu aveti inregistrari.");
    // An empty XML is filled from the archive before the first view.
    if (q->asString(QStringLiteral("msg_factura_xml")).isEmpty()) updateMsgFacturaXml();
    nax::kit::showViewingCopy(q->asString(QStringLiteral("msg_index_incarcare")) + QStringLiteral(".xml"),
                              q->asString(QStringLiteral("msg_factura_xml")));
}

void EfactWorkbench::ButtonVeziPdfAutofacturaClick()
{
    Query* q = dsAnafEfactMsgToate;
    if (!q->isOpen() || q->currentRow() < 0) throw std::runtime_error("Nu aveti inregistrari.");
    if (q->asString(QStringLiteral("msg_factura_xml")).isEmpty()) updateMsgFacturaXml();
    // The kind passed for the PDF is the decoded document type of the XML.
    const QString file = opPdf(q->asString(QStringLiteral("msg_factura_xml")),
                               q->asString(QStringLiteral("msg_index_incarcare")),
                               q->asString(QStringLiteral("tip_doc_xml")));
    nax::ui::shell().open(file, nax::ui::ShowMode::Normal);
}

// ============================================================== hidden taxpayer buttons

void EfactWorkbench::ButtonGetInfAnafClick()
{
    // The partner must be a legal person; its CUI and the document date are sent, a 200 answer
    // refreshes the list, and any other answer gives the code lines.
    requireRows();
    if (!dsDoc->asBool(QStringLiteral("da_nu_persoana_juridica")))
        throw std::runtime_error("Partenerul este persoana fizica, nu se preiau informatii de la ANAF.");
    const QString partener = dsDoc->asString(QStringLiteral("partener"));
    const QDate data = dsDoc->asDate(QStringLiteral("data_doc"));
    int code = 0;
    QString text, content;
    fProcAnaf->GetInfDocAnaf(dsDoc->asString(QStringLiteral("cod_cci_num")), data, code, text, content);
    if (code == 200) {
        dsDoc->refresh();
        return;
    }
    Memo1->appendLine(QStringLiteral("Partener=") + partener + QStringLiteral(", la data=") +
                      nax::shortDate(data) + QStringLiteral(", StatusCode=") +
                      QString::number(code) + QStringLiteral(", StatusText=") + text);
    Memo1->appendLine(content);
}

void EfactWorkbench::ButtonGetInfAnafTotClick()
{
    // A closed or empty list asks for a search first.
    if (!dsDoc->isOpen() || dsDoc->isEmpty()) throw std::runtime_error("Apasati butonul \"Cauta\"");
    Memo1->clear();
    int added = 0;
    // A 28-hyphen line separates the failures.
    const QString hyphens(28, u'-');
    nax::kit::WalkOptions opt;
    opt.keyFields = {QStringLiteral("data_doc"), QStringLiteral("tip_doc"), QStringLiteral("nr_doc")};
    opt.busy = actionButtons();
    // Only "FactCI" documents of legal persons with country "RO" or none are processed.
    opt.process = [](const nax::kit::WalkRow& r) {
        const QString tara = r.value(QStringLiteral("adr_cod_iso_tara")).toString();
        return r.value(QStringLiteral("tip_doc")).toString() == QLatin1String("FactCI") &&
               r.value(QStringLiteral("da_nu_persoana_juridica")).toBool() &&
               (tara == QLatin1String("RO") || tara.isEmpty());
    };
    nax::kit::walkShownRows(*cxGrid1, opt, [&](const nax::kit::WalkRow& r) {
        const QString partener = r.value(QStringLiteral("partener")).toString();
        const QDate data = r.value(QStringLiteral("data_doc")).toDate();
        int code = 0;
        QString text, content;
        // A failed call leaves its lines and the walk moves to the next row.
        try {
            fProcAnaf->GetInfDocAnaf(r.value(QStringLiteral("cod_cci_num")).toString(), data, code, text, content);
        } catch (const std::exception& e) {
            Memo1->appendLine(hyphens);
            Memo1->appendLine(QStringLiteral("Partener=") + partener + QStringLiteral(", mesaj apel Anaf: ") +
                              nax::kit::errorText(e));
            return;
        }
        // Each 200 answer is counted and refreshes the list.
        if (code == 200) {
            ++added;
            dsDoc->refresh();
            return;
        }
        Memo1->appendLine(hyphens);
        Memo1->appendLine(QStringLiteral("Partener=") + partener + QStringLiteral(", la data=") +
                          nax::shortDate(data) + QStringLiteral(", StatusCode=") +
                          QString::number(code) + QStringLiteral(", StatusText=") + text);
        Memo1->appendLine(content);
    });
    // The final message gives the count of 200 answers.
    nax::kit::info(this, QStringLiteral("S-au adaugat ") + QString::number(added) + QStringLiteral(" articole."));
}
