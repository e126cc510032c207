#pragma once
// A modal pick list over a nomenclature of the central database: a read-only
// grid and "OK". The list is read at its first showing of the run; filter and
// current row carry over to the next pick. Each list keeps its own class and
// Designer form and fills the form's body with buildList().

#include "nax_grid.h"
#include "pg_dataset.h"

#include <QDialog>
#include <QPushButton>
#include <QVector>

class QVBoxLayout;

namespace nax::screens {

class PickListDialog : public QDialog {
    Q_OBJECT
public:
    nax::kit::NaxGrid* cxGrid1 = nullptr;
    QPushButton* ButtonOK = nullptr;

    // Shows the list modally; true only when the operator confirmed with "OK"
    // while a row was selected (read it from the list's query).
    bool pick();

    void FormShow();

protected:
    explicit PickListDialog(QWidget* parent);

    // Puts the list (query named objectName over sql) and "OK" into body.
    nax::db::Query* buildList(QVBoxLayout* body, const char* sql, const char* objectName,
                              const QVector<nax::kit::GridColumn>& columns);

    void showEvent(QShowEvent* event) override;

private:
    nax::db::Query* m_list = nullptr;
};

}  // namespace nax::screens
