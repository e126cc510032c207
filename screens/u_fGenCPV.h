#pragma once
// Pick list of CPV codes (Common Procurement Vocabulary), shown modally; the nomenclature
// is read from the central database at the first showing of the run.

#include "nax_grid.h"
#include "pg_dataset.h"

#include <QDialog>
#include <QPushButton>
#include <QString>

namespace Ui {
class TfGenCPV;
}

class TfGenCPV : public QDialog {
    Q_OBJECT
public:
    explicit TfGenCPV(QWidget* parent = nullptr);
    ~TfGenCPV() override;

    nax::db::Query* dsCpv;
    nax::kit::NaxGrid* cxGrid1;
    QPushButton* ButtonOK;

    // Shows the list modally; true only when the operator confirmed with "OK"
    // while a row was selected (read it from dsCpv).
    bool pick();

    void FormShow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::TfGenCPV* ui;
};

extern TfGenCPV* fGenCPV;
