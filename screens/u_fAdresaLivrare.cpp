/*
 * An editor for the delivery-address columns of one doc row. It holds a query keyed by the active
 * document, a heading label, a navigator limited to post, cancel and refresh, and line edits bound
 * through FieldBinder. run() rereads the row for the current active document and then updates the
 * heading. It is called on programmatic show, from the navigator's refresh, and whenever
 * followActiveDoc reports a different document.
 */
#include "u_fAdresaLivrare.h"

#include "u_dmCon.h"
#include "nax_grid.h"

#include "ui_u_fAdresaLivrare.h"

#include <QFormLayout>
#include <QShowEvent>

TfAdresaLivrare* fAdresaLivrare = nullptr;

using nax::db::Query;

TfAdresaLivrare::TfAdresaLivrare(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfAdresaLivrare)
{
    ui->setupUi(this);

    // The parameters are the same three columns given below as the update key, so posting writes
    // back to the row that was read. With no dmCon the query starts unconnected and FormShow
    // attaches conNax.
    dsDocAdrLiv = new Query(dmCon ? dmCon->conNax : nullptr,
                            "select data_doc, tip_doc, nr_doc, adr_livrare_cod_iso_tara, adr_livrare_cod_iso_judet, "
                            "adr_livrare_localitate, adr_livrare_strada, adr_livrare_nr_strada, adr_livrare_adresa "
                            "from doc where data_doc = :data_doc and tip_doc = :tip_doc and nr_doc = :nr_doc ;",
                            this);
    dsDocAdrLiv->setObjectName("dsDocAdrLiv");
    dsDocAdrLiv->setUpdateTable("doc", {"data_doc", "tip_doc", "nr_doc"});

    LabelPartDoc = nax::screens::makeDocHeadingLabel(this);
    LabelPartDoc->setObjectName("LabelPartDoc");
    ui->layoutBody->addWidget(LabelPartDoc);

    // the document's row is always there: no new rows, no deletion
    binder = new nax::screens::FieldBinder(dsDocAdrLiv, this);
    // Refresh goes through run() so the heading is renewed together with the fields.
    binder->refresh = [this] { run(); };
    DBNavigator1 = binder->makeNavigator({"post", "cancel", "refresh"}, this);
    DBNavigator1->setObjectName("DBNavigator1");
    ui->layoutBody->addWidget(DBNavigator1);

    auto* form = new QFormLayout;
    // Each edit takes its field name as object name and binding, so the caption is the only text
    // that differs per call.
    auto add = [&](QLineEdit*& e, const char* field, const char* caption) {
        e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(field));
        binder->bind(e, QString::fromLatin1(field));
        form->addRow(QString::fromUtf8(caption), e);
    };
    add(cxDBTextEditLocalitate, "adr_livrare_localitate", "Localitate");
    add(cxDBTextEditCodIsoJudet, "adr_livrare_cod_iso_judet", "Cod ISO Judet");
    add(cxDBTextEditCodIsoTara, "adr_livrare_cod_iso_tara", "Cod ISO Tara");
    add(cxDBTextEditStrada, "adr_livrare_strada", "Strada");
    add(cxDBTextEditNrStrada, "adr_livrare_nr_strada", "Nr.Strada");
    ui->layoutBody->addLayout(form);
    ui->layoutBody->addStretch();

    nax::kit::installCloseGuard(this, dsDocAdrLiv, QStringLiteral("Apasati commit sau cancel."));
    // Keeps the editor on the document of the workbench activated last, rereading through the same
    // run() as refresh.
    nax::screens::followActiveDoc(this, binder, [this] { run(); });
}

TfAdresaLivrare::~TfAdresaLivrare() { delete ui; }

void TfAdresaLivrare::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events from the window system do not trigger a reread.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfAdresaLivrare::FormShow()
{
    // Attaches the connection left empty by the constructor when dmCon did not exist yet.
    if (!dsDocAdrLiv->connection() && dmCon) dsDocAdrLiv->setConnection(dmCon->conNax);
    run();
}

void TfAdresaLivrare::run()
{
    nax::screens::readForActiveDoc(dsDocAdrLiv);
    // The heading is set right after the read, so it names the same active document the fields
    // show.
    dsDocAdrLivAfterExecute();
}

void TfAdresaLivrare::dsDocAdrLivAfterExecute()
{
    LabelPartDoc->setTextFormat(Qt::PlainText);  // data, not markup
    LabelPartDoc->setText(nax::screens::activeDocHeading());
}
