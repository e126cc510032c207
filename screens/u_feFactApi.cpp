#include "u_feFactApi.h"

#include "ui_u_feFactApi.h"

TfeFactApi* feFactApi = nullptr;

TfeFactApi::TfeFactApi(QWidget* parent) : EfactWorkbench(EfactWorkbench::Mode::Token, parent), ui(new Ui::TfeFactApi)
{
    // the form gives the window its name and title; the workbench built its controls
    ui->setupUi(this);
}

TfeFactApi::~TfeFactApi() { delete ui; }
