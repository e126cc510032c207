#pragma once
// Invoice list: renders the current invoice to PDF through the report server
// and opens it, or mails it to the partner with the sending logged.

#include "pg_dataset.h"

#include <QDate>
#include <QString>
#include <QWidget>

namespace Ui {
class TfFacturi;
}
namespace nax::kit {
class NaxGrid;
}

class TfFacturi : public QWidget {
    Q_OBJECT
public:
    explicit TfFacturi(QWidget* parent = nullptr);
    ~TfFacturi() override;

    nax::db::Query* dsDoc;
    nax::db::Query* dsRaportTipizate;
    nax::kit::NaxGrid* grid() const { return m_grid; }

    void FormCreate(QObject* Sender);
    void FormShow(QObject* Sender);
    void ButtonCautaClick(QObject* Sender);
    void ButtonPrintClick(QObject* Sender);
    void ButtonTrimiteEmailClick(QObject* Sender);
    void Button1Click(QObject* Sender);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct DocKey {
        QDate dataDoc;
        QString tipDoc, nrDoc;
    };
    DocKey currentKey() const;
    // Makes the invoice of this key current again; false when it is no longer listed.
    bool locate(const DocKey& key);
    void updateEmailAdr();

    Ui::TfFacturi* ui;
    nax::kit::NaxGrid* m_grid = nullptr;
};

extern TfFacturi* fFacturi;
