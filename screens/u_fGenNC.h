#pragma once
// Pick list of NC codes (combined nomenclature), shown modally; the nomenclature
// is read from the central database at the first showing of the run.

#include "pick_list.h"

namespace Ui {
class TfGenNC;
}

class TfGenNC : public nax::screens::PickListDialog {
    Q_OBJECT
public:
    explicit TfGenNC(QWidget* parent = nullptr);
    ~TfGenNC() override;

    // the list; read the picked row from it after pick()
    nax::db::Query* dsNc;

private:
    Ui::TfGenNC* ui;
};

extern TfGenNC* fGenNC;
