#include "u_fGenCPV.h"

#include "nax_kit.h"
#include "u_dmCon.h"

#include "ui_u_fGenCPV.h"

#include <QHBoxLayout>
#include <QShowEvent>

TfGenCPV* fGenCPV = nullptr;

TfGenCPV::TfGenCPV(QWidget* parent) : QDialog(parent), ui(new Ui::TfGenCPV)
{
    ui->setupUi(this);

    dsCpv = new nax::db::Query(dmCon ? dmCon->conNaxGen : nullptr, "select * from n_cpv order by cod_cpv ;", this);
    dsCpv->setObjectName("dsCpv");

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = opt.allowDelete = false;
    cxGrid1 = new nax::kit::NaxGrid(dsCpv, {{"cod_cpv", "cod_cpv"}, {"den_cpv_ro", "den_cpv_ro"}}, opt, this);
    cxGrid1->setObjectName("cxGrid1");
    ui->layoutBody->addWidget(cxGrid1, 1);

    auto* row = new QHBoxLayout;
    row->addStretch();
    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName("ButtonOK");
    ButtonOK->setAutoDefault(false);
    connect(ButtonOK, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ButtonOK);
    ui->layoutBody->addLayout(row);
}

TfGenCPV::~TfGenCPV() { delete ui; }

void TfGenCPV::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfGenCPV::FormShow()
{
    if (!dsCpv->connection() && dmCon) dsCpv->setConnection(dmCon->conNaxGen);
    // read once per run: filter and current row carry over to the next pick
    if (!dsCpv->isOpen()) dsCpv->open();
}

bool TfGenCPV::pick()
{
    if (exec() != QDialog::Accepted) return false;
    // OK with no row selected (empty list, or a filter hiding it) picks nothing
    return dsCpv->isOpen() && dsCpv->currentRow() >= 0 && cxGrid1->currentVisibleRow() >= 0;
}
