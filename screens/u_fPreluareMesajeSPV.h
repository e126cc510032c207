#pragma once
// SPV inbox retrieval: every message of the last 60 days that is not stored
// yet is downloaded into anaf_e_fact_msg_toate, then received invoices and the
// answers to our own invoices are passed on to their tables. Its check box
// switches the whole program to token mode.

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace nax::db {
class Query;
}
namespace nax::kit {
class LogMemo;
}
namespace Ui {
class TfPreluareMesajeSPV;
}

class TfPreluareMesajeSPV : public QWidget {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TfPreluareMesajeSPV(QWidget* parent = nullptr);
    ~TfPreluareMesajeSPV() override;

    // ------------------------------------------------------------ controls
    QLabel* Label18;
    QPushButton* ButtonPreluareMesajeSPV;  // "Preluare mesaje SPV": one run
    // "foloseste API ANAF": token mode for the whole program
    QCheckBox* CheckBoxUseAPI;
    QPushButton* Button1;          // shows or hides the detailed log
    nax::kit::LogMemo* Memo1;      // summary of the latest run
    nax::kit::LogMemo* Memo2;      // detailed log, kept for the whole session

    // ------------------------------------------------------------ database (dmCon->conNax)
    Query* o_efact_umplu_msg;          // one page's JSON -> temp_lista_mesaje (new messages only)
    Query* dsTempListaMesaje;          // the new messages of the page just analysed
    Query* PgSQL_UpdDataNumarXML;      // the columns derived from the invoice XML, one parse per row
    Query* PgSQL_InsAnafEfactFurnMsg;  // received invoices -> anaf_e_fact_furn_msg
    Query* PgSQL_InsAnafEfactMsg;      // answers -> anaf_e_fact_msg, once per message

    // The machine's clock as the screen sees it (the fallback window when the
    // time service fails, and the log stamps); tests put a fixed one here.
    std::function<QDateTime()> clock;

    // The run. Raises the error that stops it; the button shows it in the error box.
    void ButtonPreluareMesajeSPVClick();
    bool running() const { return m_running; }

public Q_SLOTS:
    // Runs on every change of the box, by the operator or by the start-up.
    void CheckBoxUseAPIClick();
    void Button1Click();
    void FormShow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // one message's download, told once the page's rows are stored
    struct Download {
        QString id;
        bool api = false;
        int code = 0;
        QString statusText, errLaINS, error;
        bool raised = false;  // the download raised error
        bool queued = false;  // its row waits to be stored with the page's
        bool elsewhere = false;  // found stored by another session (another operator) meanwhile
        QString unlisted;     // the list's message could not be taken: the reason, nothing downloaded
    };

    QString stamp() const;
    void both(const QString& line);
    void run();
    struct Counts {
        int stored = 0;
        int refused = 0;
        int elsewhere = 0;  // stored meanwhile by another session
    };
    void report(const Download& d, Counts& counts);

    Ui::TfPreluareMesajeSPV* ui;
    bool m_running = false;
};

extern TfPreluareMesajeSPV* fPreluareMesajeSPV;
