#pragma once
// Pick list of CPV codes (Common Procurement Vocabulary), shown modally; the nomenclature
// is read from the central database at the first showing of the run.

#include "pick_list.h"

namespace Ui {
class TfGenCPV;
}

class TfGenCPV : public nax::screens::PickListDialog {
    Q_OBJECT
public:
    explicit TfGenCPV(QWidget* parent = nullptr);
    ~TfGenCPV() override;

    // the list; read the picked row from it after pick()
    nax::db::Query* dsCpv;

private:
    Ui::TfGenCPV* ui;
};

extern TfGenCPV* fGenCPV;
