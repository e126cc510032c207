/*
 * Modal editor of the single partener_articol_cod_cpv row for the caller's pPartener and pArticol.
 * A non-spontaneous show binds the query, sets both parameters and opens it. FieldBinder ties
 * three line edits to the row and fills partner and article on a new row. After a post, a row
 * whose code was emptied is deleted. The "..." button takes a code from fGenCPV and writes it into
 * the row, appending or editing first as needed. Escape and the close guard both refuse to close
 * while the row is being edited or inserted.
 */
#include "u_fPartenerArticolCpv.h"

#include "u_dmCon.h"
#include "nax_grid.h"
#include "u_fGenCPV.h"

#include "ui_u_fPartenerArticolCpv.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QShowEvent>

TfPartenerArticolCpv* fPartenerArticolCpv = nullptr;

using nax::db::Query;

namespace {
// Shown when closing is refused because a change is neither posted nor cancelled.
const char* const kCloseGuard = "Apasati tasta commit sau cancel!";
}

TfPartenerArticolCpv::TfPartenerArticolCpv(QWidget* parent) : QDialog(parent), ui(new Ui::TfPartenerArticolCpv)
{
    ui->setupUi(this);

    dsPartenerArticolCodCpv =
        new Query(dmCon ? dmCon->conNax : nullptr,
                  "select partener, articol, cod_cpv_client from partener_articol_cod_cpv where partener = "
                  ":pPartener and articol = :pArticol order by articol ;",
                  this);
    dsPartenerArticolCodCpv->setObjectName("dsPartenerArticolCodCpv");
    // Posts write back to the table keyed by partner and article, the same pair the query filters
    // on.
    dsPartenerArticolCodCpv->setUpdateTable("partener_articol_cod_cpv", {"partener", "articol"});

    binder = new nax::screens::FieldBinder(dsPartenerArticolCodCpv, this);
    binder->allowInsert = true;  // typing into an empty screen starts the client's row
    binder->onNewRecord = [this] { dsPartenerArticolCodCpvNewRecord(); };
    binder->afterPost = [this] { dsPartenerArticolCodCpvAfterPost(); };
    // After each load the caller's texts are shown again when the set is empty.
    binder->onLoaded = [this] { showCallerTextsWhenEmpty(); };
    DBNavigator1 = binder->makeNavigator(
        {"first", "prior", "next", "last", "insert", "delete", "edit", "post", "cancel", "refresh"}, this);
    DBNavigator1->setObjectName("DBNavigator1");

    auto* form = new QFormLayout;
    cxDBTextEditPartener = new QLineEdit(this);
    cxDBTextEditPartener->setObjectName("partener");
    binder->bind(cxDBTextEditPartener, "partener", true);
    form->addRow(QStringLiteral("Partener"), cxDBTextEditPartener);
    cxDBTextEditArticol = new QLineEdit(this);
    cxDBTextEditArticol->setObjectName("articol");
    binder->bind(cxDBTextEditArticol, "articol", true);
    form->addRow(QStringLiteral("Articol"), cxDBTextEditArticol);
    cxDBTextEditCodCpvClient = new QLineEdit(this);
    cxDBTextEditCodCpvClient->setObjectName("cod_cpv_client");
    // The code is limited to 20 characters.
    nax::kit::limitLength(cxDBTextEditCodCpvClient, 20, QStringLiteral("CodCpvClient"));
    binder->bind(cxDBTextEditCodCpvClient, "cod_cpv_client");
    Button1 = new QPushButton(QStringLiteral("..."), this);
    Button1->setObjectName("Button1");
    // Not auto-default, so Enter in the dialog does not open the picker.
    Button1->setAutoDefault(false);
    auto* codRow = new QHBoxLayout;
    codRow->addWidget(cxDBTextEditCodCpvClient, 1);
    codRow->addWidget(Button1);
    form->addRow(QStringLiteral("CodCpvClient"), codRow);
    ui->layoutBody->addLayout(form);
    ui->layoutBody->addWidget(DBNavigator1);
    ui->layoutBody->addStretch();

    nax::kit::onClick(Button1, this, [this] { Button1Click(); });
    nax::kit::installCloseGuard(this, dsPartenerArticolCodCpv, QString::fromLatin1(kCloseGuard));
}

TfPartenerArticolCpv::~TfPartenerArticolCpv() { delete ui; }

void TfPartenerArticolCpv::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only a show asked for by the program reloads; a spontaneous one from the window system keeps
    // the edits on screen.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfPartenerArticolCpv::reject()
{
    const auto st = dsPartenerArticolCodCpv->state();
    // Escape leaves an edited or inserted row on screen with the guard's message instead of
    // closing.
    if (st == Query::State::Edit || st == Query::State::Insert) {
        nax::kit::showError(this, QString::fromLatin1(kCloseGuard));
        return;
    }
    QDialog::reject();
}

void TfPartenerArticolCpv::FormShow()
{
    // A connection set elsewhere is kept; only a query without one takes conNax.
    if (!dsPartenerArticolCodCpv->connection() && dmCon) dsPartenerArticolCodCpv->setConnection(dmCon->conNax);
    dsPartenerArticolCodCpv->setParam("pPartener", pPartener);
    dsPartenerArticolCodCpv->setParam("pArticol", pArticol);
    nax::kit::openOrRefresh(dsPartenerArticolCodCpv);
    showCallerTextsWhenEmpty();
}

void TfPartenerArticolCpv::showCallerTextsWhenEmpty()
{
    const auto st = dsPartenerArticolCodCpv->state();
    // With no row stored, the edits still show the caller's partner and article, the values a new
    // row would receive.
    if (st == Query::State::Browse && dsPartenerArticolCodCpv->rowCount() == 0) {
        cxDBTextEditPartener->setText(pPartener);
        cxDBTextEditArticol->setText(pArticol);
    }
}

void TfPartenerArticolCpv::dsPartenerArticolCodCpvNewRecord()
{
    dsPartenerArticolCodCpv->setValue("partener", pPartener);
    dsPartenerArticolCodCpv->setValue("articol", pArticol);
}

void TfPartenerArticolCpv::Button1Click()
{
    // A missing picker or a cancelled pick leaves the row untouched.
    if (!fGenCPV || !fGenCPV->pick()) return;
    const QVariant cod = fGenCPV->dsCpv->value("cod_cpv");
    Query* q = dsPartenerArticolCodCpv;
    // A click before the dialog was shown opens the query first.
    if (!q->isOpen()) FormShow();
    const auto st = q->state();
    if (st != Query::State::Edit && st != Query::State::Insert) {
        if (q->rowCount() == 0) binder->append();  // a new row with the caller's partner and article
        else q->edit();
    }
    q->setValue("cod_cpv_client", cod);
    // The code is written to the query directly, so the binder reloads the edits to show it.
    binder->load();
}

void TfPartenerArticolCpv::dsPartenerArticolCodCpvAfterPost()
{
    // an emptied code removes the client's code for that article
    Query* q = dsPartenerArticolCodCpv;
    // For example, clearing the code and posting removes the row; on the next show the dialog
    // again shows only the caller's texts.
    if (q->currentRow() >= 0 && q->asString("cod_cpv_client").isEmpty()) q->deleteRow();
}
