/*
 * Builds a form over one "FactCI" document from doc and a query of that document's positions in
 * doc_poz, set as detail of the document query through setMaster. Three line edits bound to
 * data_doc, tip_doc and nr_doc are the whole interface, and nothing here opens either query.
 */
#include "u_fFacturaClient.h"

#include "u_dmCon.h"

#include "ui_u_fFacturaClient.h"

#include <QFormLayout>

TfFacturaClient* fFacturaClient = nullptr;

TfFacturaClient::TfFacturaClient(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfFacturaClient)
{
    ui->setupUi(this);

    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    // With no order by, which FactCI row comes back is left to the database.
    dsDoc = new nax::db::Query(con, "select * from doc where tip_doc = 'FactCI' limit 1 ;", this);
    dsDoc->setObjectName("dsDoc");
    dsDocPoz = new nax::db::Query(
        con, "select * from doc_poz where data_doc = :data_doc and tip_doc = :tip_doc and nr_doc = :nr_doc ;", this);
    dsDocPoz->setObjectName("dsDocPoz");
    dsDocPoz->setMaster(dsDoc);

    auto* binder = new nax::screens::FieldBinder(dsDoc, this);
    auto* form = new QFormLayout;
    // Assigns the member editor through the reference, names it after its column, binds it, and
    // adds it with its caption.
    auto add = [&](QLineEdit*& e, const char* field, const char* caption) {
        e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(field));
        binder->bind(e, QString::fromLatin1(field));
        form->addRow(QString::fromLatin1(caption), e);
    };
    add(cxDBTextEditDataDoc, "data_doc", "DataDoc");
    add(cxDBTextEditTipDoc, "tip_doc", "TipDoc");
    add(cxDBTextEditNrDoc, "nr_doc", "NrDoc");
    ui->layoutBody->addLayout(form);
    ui->layoutBody->addStretch();
}

TfFacturaClient::~TfFacturaClient() { delete ui; }
