/*
 * A window of articles on two tabs. Each tab has a search button, an Excel export, a label of the
 * last exported file, and a grid over its own editable query of articol. One query keeps only
 * articles on FactCI or FactCE lines of the last six months; the other lists all of them. Both
 * join CPV and NC names from the central database through dblink, using a connection string built
 * from settings. The "..." buttons in the code cells open the CPV or NC pick list and copy the
 * choice into the row, and Escape in a grid cancels its pending change.
 */
#include "u_fArticole.h"

#include "nax_settings.h"
#include "u_dmCon.h"
#include "u_fGenCPV.h"
#include "u_fGenNC.h"
#include "xlsx_export.h"

#include "ui_u_fArticole.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <functional>

TfArticole* fArticole = nullptr;

using nax::db::DbError;
using nax::db::Query;

namespace {

// The central nomenclatures come through dblink; :pConGen carries the
// connection string so no password is ever part of the statement text.
const char* const kSql6Luni =
    "select articol.articol, articol.um, articol.detaliu_articol, articol.cod_ean, articol.risc_evaziune_fiscala, "
    "articol.risc_evaziune_fiscala_etransport, articol.cod_cpv, articol.da_nu_stocabil, articol.discontinued, "
    "articol.cod_nc, articol.greutate_bruta, articol.greutate_neta, n_cpv.den_cpv_ro, nc.dm_ro as den_nc_ro from "
    "articol inner join (select distinct articol from doc_poz where tip_doc in ('FactCI', 'FactCE') and data_doc "
    ">= cast(current_date - interval '6 months' as date) ) as adp on articol.articol = adp.articol left outer join "
    "( select * from dblink(:pConGen, 'select * from n_cpv ' ) as n_cpv(cod_cpv text, den_cpv_ro text) ) as n_cpv "
    "on articol.cod_cpv = n_cpv.cod_cpv left outer join ( select * from dblink(:pConGen, 'select cod_nc, dm_ro "
    "from nc ' ) as nc(cod_nc text, dm_ro text) ) as nc on articol.cod_nc = nc.cod_nc order by articol ;";

// The same columns as kSql6Luni without the inner join on doc_poz, so every article is listed,
// including those never sold.
const char* const kSqlToate =
    "select articol.articol, articol.um, articol.detaliu_articol, articol.cod_ean, articol.risc_evaziune_fiscala, "
    "articol.risc_evaziune_fiscala_etransport, articol.cod_cpv, articol.da_nu_stocabil, articol.discontinued, "
    "articol.cod_nc, articol.greutate_bruta, articol.greutate_neta, n_cpv.den_cpv_ro, nc.dm_ro as den_nc_ro from "
    "articol left outer join ( select * from dblink(:pConGen, 'select * from n_cpv ' ) as n_cpv(cod_cpv text, "
    "den_cpv_ro text) ) as n_cpv on articol.cod_cpv = n_cpv.cod_cpv left outer join ( select cod_nc, dm_ro from "
    "dblink(:pConGen, 'select cod_nc, dm_ro from nc ' ) as nc(cod_nc text, dm_ro text) ) as nc on articol.cod_nc = "
    "nc.cod_nc order by articol ;";

// A value of a libpq connection string: quoted, with quote and backslash escaped.
QString conninfoValue(const QString& v)
{
    QString out = v;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// A cell with a "..." button at its right edge; a click on the button makes
// the row current and runs the action.
class EllipsisDelegate : public QStyledItemDelegate {
public:
    EllipsisDelegate(std::function<void(const QModelIndex&)> onButton, QObject* parent)
        : QStyledItemDelegate(parent), m_onButton(std::move(onButton))
    {
    }

    // The button is the row height plus 4 pixels wide, but never more than half the cell. For
    // example, a 200 by 20 cell gets a 24-pixel button and a 30 by 20 cell gets a 15-pixel one,
    // both flush with the right edge.
    static QRect buttonRect(const QRect& cell)
    {
        const int w = qMin(cell.height() + 4, cell.width() / 2);
        return QRect(cell.right() - w + 1, cell.top(), w, cell.height());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem text(option);
        // The text is drawn only left of the button, so it is cut off there instead of running
        // underneath.
        text.rect.setRight(buttonRect(option.rect).left() - 1);
        QStyledItemDelegate::paint(painter, text, index);
        QStyleOptionButton b;
        b.rect = buttonRect(option.rect);
        b.text = QStringLiteral("...");
        b.state = QStyle::State_Enabled | QStyle::State_Raised;
        const QWidget* w = option.widget;
        (w ? w->style() : QApplication::style())->drawControl(QStyle::CE_PushButton, &b, painter, w);
    }

    // the text and the button beside it: a column fitted to its content shows the whole code
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QSize s = QStyledItemDelegate::sizeHint(option, index);
        int rowHeight = s.height();
        if (const auto* view = qobject_cast<const QTableView*>(option.widget))
            rowHeight = qMax(rowHeight, view->verticalHeader()->defaultSectionSize());
        // The width gains the larger of the item height and the view's default row height, plus 5
        // pixels. For example, text 80 wide, item height 20 and default row 24 give 80 + 24 + 5 =
        // 109.
        return QSize(s.width() + rowHeight + 5, s.height());
    }

    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        // Only a left-button release inside the button rectangle is consumed. Other clicks in the
        // cell go to the default handling, so selection and editing keep working.
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton && buttonRect(option.rect).contains(me->position().toPoint())) {
                m_onButton(index);
                return true;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

private:
    std::function<void(const QModelIndex&)> m_onButton;
};

}  // namespace

TfArticole::TfArticole(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfArticole)
{
    ui->setupUi(this);

    // Both queries share the local connection; without dmCon they start unconnected and search()
    // attaches it.
    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    dsArticoleUltimele6Luni = new Query(con, QString::fromLatin1(kSql6Luni), this);
    dsArticoleUltimele6Luni->setObjectName("dsArticoleUltimele6Luni");
    // Edits are written back to articol, keyed by the article code alone.
    dsArticoleUltimele6Luni->setUpdateTable("articol", {"articol"});
    dsArticole = new Query(con, QString::fromLatin1(kSqlToate), this);
    dsArticole->setObjectName("dsArticole");
    dsArticole->setUpdateTable("articol", {"articol"});

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    ui->layoutBody->addWidget(PageControl1, 1);

    // Builds one tab and returns its buttons and label through the reference parameters, so those
    // members are set before the grids, delegates and click handlers below use them.
    auto makeTab = [this](const QString& caption, const char* tabName, QPushButton*& cauta, const char* cautaName,
                          QPushButton*& exp, const char* expName, nax::kit::LastFileLabel*& label,
                          const char* labelName) {
        auto* tab = new QWidget(PageControl1);
        tab->setObjectName(QString::fromLatin1(tabName));
        auto* v = new QVBoxLayout(tab);
        auto* h = new QHBoxLayout;
        cauta = new QPushButton(QStringLiteral("Cauta"), tab);
        cauta->setObjectName(QString::fromLatin1(cautaName));
        exp = new QPushButton(QStringLiteral("Export in Excel"), tab);
        exp->setObjectName(QString::fromLatin1(expName));
        label = new nax::kit::LastFileLabel(tab);
        label->setObjectName(QString::fromLatin1(labelName));
        h->addWidget(cauta);
        h->addWidget(exp);
        h->addWidget(new QLabel(QStringLiteral("Ultimul fisier exportat:"), tab));
        h->addWidget(label, 1);
        v->addLayout(h);
        PageControl1->addTab(tab, caption);
        return tab;
    };
    TabSheetArt6 = makeTab(QStringLiteral("Articole Vandute in ultimele 6 luni"), "TabSheetArt6", ButtonCautaArt6Luni,
                           "ButtonCautaArt6Luni", ButtonExportExcelArt6, "ButtonExportExcelArt6",
                           LabelPathSaveFileArt6, "LabelPathSaveFileArt6");
    TabSheetArtToate = makeTab(QStringLiteral("Toate Articolele"), "TabSheetArtToate", ButtonCautaArtToate,
                               "ButtonCautaArtToate", ButtonExportExcelArtToate, "ButtonExportExcelArtToate",
                               LabelPathSaveFileArtToate, "LabelPathSaveFileArtToate");
    // The grids come after makeTab because makeGrid adds each grid to the layout that makeTab gave
    // its tab. The six-month query goes on the first tab.
    cxGrid1 = makeGrid(dsArticoleUltimele6Luni, "cxGrid1", TabSheetArt6);
    cxGrid2 = makeGrid(dsArticole, "cxGrid2", TabSheetArtToate);
    PageControl1->setCurrentIndex(0);

    // the cells' "..." buttons
    auto cellButton = [this](nax::kit::NaxGrid* grid, const QString& field, std::function<void()> handler) {
        auto* d = new EllipsisDelegate(
            [this, grid, handler](const QModelIndex& index) {
                nax::kit::runAction(this, [&] {
                    grid->setCurrentVisibleRow(index.row());
                    handler();
                });
            },
            grid);
        // columnOf has to find the field among the columns that makeGrid declares for every grid.
        grid->view()->setItemDelegateForColumn(grid->columnOf(field), d);
    };
    cellButton(cxGrid1, "cod_cpv", [this] { cxGrid1DBTableView1cod_cpvPropertiesButtonClick(); });
    // On the six-month grid the NC button goes through ButtonEdit, which is that grid's NC pick.
    cellButton(cxGrid1, "cod_nc", [this] { ButtonEdit(); });
    cellButton(cxGrid2, "cod_cpv", [this] { cxGrid2DBTableView1cod_cpvPropertiesButtonClick(); });
    cellButton(cxGrid2, "cod_nc", [this] { cxGrid2DBTableView1cod_ncPropertiesButtonClick(); });

    nax::kit::onClick(ButtonCautaArt6Luni, this, [this] { ButtonCautaArt6LuniClick(); });
    nax::kit::onClick(ButtonCautaArtToate, this, [this] { ButtonCautaArtToateClick(); });
    nax::kit::onClick(ButtonExportExcelArt6, this, [this] { ButtonExportExcelArt6Click(); });
    nax::kit::onClick(ButtonExportExcelArtToate, this, [this] { ButtonExportExcelArtToateClick(); });

    // Runs last, once the labels created by makeTab exist.
    FormCreate();
}

TfArticole::~TfArticole() { delete ui; }

nax::kit::NaxGrid* TfArticole::makeGrid(Query* q, const QString& name, QWidget* tab)
{
    // Both tabs use this one column list, so a change here shows on both grids.
    auto* grid = new nax::kit::NaxGrid(q,
                                       {{"articol", "articol"},
                                        {"cod_ean", "codEan"},
                                        {"cod_cpv", "codCpv"},
                                        {"den_cpv_ro", "denCpvRo", 0, true},
                                        {"cod_nc", "codNc"},
                                        {"den_nc_ro", "denNcRo", 0, true},
                                        {"risc_evaziune_fiscala", "riscEvaziune(eFact)"},
                                        {"risc_evaziune_fiscala_etransport", "riscEvaziune(eTransp)"},
                                        {"greutate_bruta", "greutateBruta"},
                                        {"greutate_neta", "greutateNeta"},
                                        {"da_nu_stocabil", "daNuStocabil"},
                                        {"discontinued", "discontinued"},
                                        {"um", "um"},
                                        {"detaliu_articol", "detaliuArticol"}},
                                       nax::kit::GridOptions(), tab);
    grid->setObjectName(name);
    tab->layout()->addWidget(grid);
    // The window watches each grid's view so eventFilter can catch Escape.
    grid->view()->installEventFilter(this);
    return grid;
}

void TfArticole::FormCreate()
{
    LabelPathSaveFileArt6->setPath(QString());
    LabelPathSaveFileArtToate->setPath(QString());
}

QString TfArticole::centralConnInfo()
{
    const nax::Settings& s = nax::settings();
    // Every value goes through conninfoValue, so a host or password containing spaces or quotes
    // cannot break the string. For example, host db1 and port 5432 give host='db1' port='5432'
    // followed by the fixed database and user.
    return QStringLiteral("host=") + conninfoValue(s.centralHost) + QStringLiteral(" port=") +
           conninfoValue(QString::number(s.centralPort)) + QStringLiteral(" dbname='nax_gen' user='nax' password=") +
           conninfoValue(s.dbPassword);
}

void TfArticole::search(Query* q)
{
    // A query that the constructor left without a connection gets the local one here.
    if (!q->connection() && dmCon) q->setConnection(dmCon->conNax);
    // The connection string is rebuilt on every search, so settings changed since the last one
    // take effect.
    q->setParam("pConGen", centralConnInfo());
    nax::kit::openOrRefresh(q);
}

void TfArticole::ButtonCautaArt6LuniClick() { search(dsArticoleUltimele6Luni); }
void TfArticole::ButtonCautaArtToateClick() { search(dsArticole); }

namespace {

void requireRow(Query* q)
{
    // A row being inserted still counts even with no current row, so a new article can get its
    // codes before it is posted; a closed query is refused in any state.
    const bool inserting = q->state() == Query::State::Insert;
    if (!q->isOpen() || (q->currentRow() < 0 && !inserting))
        throw DbError(QStringLiteral("Nu aveti inregistrari."));
}

}  // namespace

void TfArticole::pickCpv(Query* q)
{
    requireRow(q);
    if (!fGenCPV || !fGenCPV->pick()) return;  // the article stays as it was
    // pick() was true, so a row was confirmed, and the pick list's current row holds the chosen
    // code.
    const QVariant cod = fGenCPV->dsCpv->value("cod_cpv");
    const QVariant den = fGenCPV->dsCpv->value("den_cpv_ro");
    // edit() puts the row in edit mode, so both values stay pending until the operator posts or
    // cancels, for example with Escape in the grid.
    q->edit();
    q->setValue("cod_cpv", cod);
    q->setValue("den_cpv_ro", den);  // shown at once; only the code is written
}

void TfArticole::pickNc(Query* q)
{
    requireRow(q);
    if (!fGenNC || !fGenNC->pick()) return;
    const QVariant cod = fGenNC->dsNc->value("cod_nc");
    // The central list calls the description dm_ro; it is copied into den_nc_ro, the alias the
    // list queries give it.
    const QVariant den = fGenNC->dsNc->value("dm_ro");
    q->edit();
    q->setValue("cod_nc", cod);
    q->setValue("den_nc_ro", den);
}

void TfArticole::cxGrid1DBTableView1cod_cpvPropertiesButtonClick() { pickCpv(dsArticoleUltimele6Luni); }
void TfArticole::cxGrid2DBTableView1cod_cpvPropertiesButtonClick() { pickCpv(dsArticole); }
void TfArticole::ButtonEdit() { pickNc(dsArticoleUltimele6Luni); }
void TfArticole::cxGrid2DBTableView1cod_ncPropertiesButtonClick() { pickNc(dsArticole); }

void TfArticole::exportTab(nax::kit::NaxGrid* grid, nax::kit::LastFileLabel* label, const QString& defaultName)
{
    Query* q = grid->query();
    // Export needs rows already read by a search; a closed or empty query only gets a prompt.
    if (!q->isOpen() || q->rowCount() == 0) throw DbError(QStringLiteral("Apasati butonul \"Cauta\"."));
    // The save dialog is offered the documents folder and the tab's default file name.
    const QString proposed = QDir(nax::kit::documentsFolder()).filePath(defaultName);
    const QString path = nax::ui::dialogs().saveFile(this, QStringLiteral("Salvare fisier"), proposed,
                                                     QStringLiteral("*.xlsx"), QStringLiteral("xlsx"));
    // With an empty path nothing is written and the label keeps the previous file.
    if (path.isEmpty()) return;
    nax::kit::exportGridToXlsx(*grid, path);
    // The label is updated only after the export returned, so it never names a file that failed to
    // be written.
    label->setPath(path);
    nax::kit::info(this, QStringLiteral("Fisierul a fost exportat."));
}

void TfArticole::ButtonExportExcelArt6Click()
{
    exportTab(cxGrid1, LabelPathSaveFileArt6, QStringLiteral("ArticoleVanduteInUltimele6Luni.xlsx"));
}

void TfArticole::ButtonExportExcelArtToateClick()
{
    exportTab(cxGrid2, LabelPathSaveFileArtToate, QStringLiteral("ToateArticolele.xlsx"));
}

bool TfArticole::eventFilter(QObject* watched, QEvent* event)
{
    // Escape in a grid (no cell editor open) undoes the row's pending change
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Only the grid whose view received the key is checked; Escape with no pending edit or
        // insert falls through to the default handling.
        for (nax::kit::NaxGrid* g : {cxGrid1, cxGrid2}) {
            if (watched != g->view()) continue;
            const auto st = g->query()->state();
            if (st == Query::State::Edit || st == Query::State::Insert) {
                nax::kit::runAction(this, [g] { g->query()->cancel(); });
                // Returning true keeps the view from also handling this Escape.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}
