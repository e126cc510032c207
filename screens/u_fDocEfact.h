#pragma once
// Detail editor of a document's e-invoice references (doc_efact, one row per
// document); follows the current document of the workbench activated last.

#include "nax_kit.h"
#include "pg_dataset.h"
#include "workbench_link.h"

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

namespace Ui {
class TfDocEfact;
}

class TfDocEfact : public QWidget {
    Q_OBJECT
public:
    explicit TfDocEfact(QWidget* parent = nullptr);
    ~TfDocEfact() override;

    using Query = nax::db::Query;

    Query* dsDocEfact;
    QLabel* LabelPartDoc;
    QWidget* DBNavigator1;
    nax::screens::FieldBinder* binder;

    // the editor of a column of doc_efact (nullptr when there is none)
    QWidget* editorOf(const QString& field) const { return m_editors.value(field); }

    void FormShow();
    void dsDocEfactAfterExecute();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void run();

    Ui::TfDocEfact* ui;
    QHash<QString, QWidget*> m_editors;
};

extern TfDocEfact* fDocEfact;
