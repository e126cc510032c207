/*
 * Builds the NC pick list over nc ordered by cnkey rather than by the shown cod_nc; dsNc holds the
 * list.
 */
#include "u_fGenNC.h"

#include "ui_u_fGenNC.h"

TfGenNC* fGenNC = nullptr;

TfGenNC::TfGenNC(QWidget* parent) : PickListDialog(parent), ui(new Ui::TfGenNC)
{
    ui->setupUi(this);
    dsNc = buildList(ui->layoutBody, "select * from nc order by cnkey ;", "dsNc", {{"cod_nc", "cod_nc"}, {"dm_ro", "den_nc_ro"}});
}

TfGenNC::~TfGenNC() { delete ui; }
