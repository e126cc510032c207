/*
 * Builds the CPV pick list over n_cpv ordered by code, showing cod_cpv and den_cpv_ro; dsCpv holds
 * the list.
 */
#include "u_fGenCPV.h"

#include "ui_u_fGenCPV.h"

TfGenCPV* fGenCPV = nullptr;

TfGenCPV::TfGenCPV(QWidget* parent) : PickListDialog(parent), ui(new Ui::TfGenCPV)
{
    ui->setupUi(this);
    dsCpv = buildList(ui->layoutBody, "select * from n_cpv order by cod_cpv ;", "dsCpv", {{"cod_cpv", "cod_cpv"}, {"den_cpv_ro", "den_cpv_ro"}});
}

TfGenCPV::~TfGenCPV() { delete ui; }
