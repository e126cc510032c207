#pragma once
// Detail editor of a document's delivery address (columns of doc); follows
// the current document of the workbench activated last.

#include "nax_kit.h"
#include "pg_dataset.h"
#include "workbench_link.h"

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

namespace Ui {
class TfAdresaLivrare;
}

class TfAdresaLivrare : public QWidget {
    Q_OBJECT
public:
    explicit TfAdresaLivrare(QWidget* parent = nullptr);
    ~TfAdresaLivrare() override;

    using Query = nax::db::Query;

    Query* dsDocAdrLiv;
    QLabel* LabelPartDoc;
    QWidget* DBNavigator1;
    QLineEdit* cxDBTextEditLocalitate;
    QLineEdit* cxDBTextEditCodIsoJudet;
    QLineEdit* cxDBTextEditCodIsoTara;
    QLineEdit* cxDBTextEditStrada;
    QLineEdit* cxDBTextEditNrStrada;
    nax::screens::FieldBinder* binder;

    void FormShow();
    void dsDocAdrLivAfterExecute();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void run();

    Ui::TfAdresaLivrare* ui;
};

extern TfAdresaLivrare* fAdresaLivrare;
