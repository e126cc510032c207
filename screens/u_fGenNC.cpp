#include "u_fGenNC.h"

#include "nax_kit.h"
#include "u_dmCon.h"

#include "ui_u_fGenNC.h"

#include <QHBoxLayout>
#include <QShowEvent>

TfGenNC* fGenNC = nullptr;

TfGenNC::TfGenNC(QWidget* parent) : QDialog(parent), ui(new Ui::TfGenNC)
{
    ui->setupUi(this);

    dsNc = new nax::db::Query(dmCon ? dmCon->conNaxGen : nullptr, "select * from nc order by cnkey ;", this);
    dsNc->setObjectName("dsNc");

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = opt.allowDelete = false;
    cxGrid1 = new nax::kit::NaxGrid(dsNc, {{"cod_nc", "cod_nc"}, {"dm_ro", "den_nc_ro"}}, opt, this);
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

TfGenNC::~TfGenNC() { delete ui; }

void TfGenNC::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfGenNC::FormShow()
{
    if (!dsNc->connection() && dmCon) dsNc->setConnection(dmCon->conNaxGen);
    // read once per run: filter and current row carry over to the next pick
    if (!dsNc->isOpen()) dsNc->open();
}

bool TfGenNC::pick()
{
    if (exec() != QDialog::Accepted) return false;
    // OK with no row selected (empty list, or a filter hiding it) picks nothing
    return dsNc->isOpen() && dsNc->currentRow() >= 0 && cxGrid1->currentVisibleRow() >= 0;
}
