#include "u_feFact.h"

#include "ui_u_feFact.h"

TfeFact* feFact = nullptr;

TfeFact::TfeFact(QWidget* parent) : EfactWorkbench(EfactWorkbench::Mode::Certificate, parent), ui(new Ui::TfeFact)
{
    // the form gives the window its name and title; the workbench built its controls
    ui->setupUi(this);
}

TfeFact::~TfeFact() { delete ui; }
