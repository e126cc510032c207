#pragma once
// Pick list of NC codes (combined nomenclature), shown modally; the nomenclature
// is read from the central database at the first showing of the run.

#include "nax_grid.h"
#include "pg_dataset.h"

#include <QDialog>
#include <QPushButton>
#include <QString>

namespace Ui {
class TfGenNC;
}

class TfGenNC : public QDialog {
    Q_OBJECT
public:
    explicit TfGenNC(QWidget* parent = nullptr);
    ~TfGenNC() override;

    nax::db::Query* dsNc;
    nax::kit::NaxGrid* cxGrid1;
    QPushButton* ButtonOK;

    // Shows the list modally; true only when the operator confirmed with "OK"
    // while a row was selected (read it from dsNc).
    bool pick();

    void FormShow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::TfGenNC* ui;
};

extern TfGenNC* fGenNC;
