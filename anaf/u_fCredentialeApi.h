#pragma once
// Obtains the company's first OAuth2 token pair in three steps (generate,
// test, save) and records it with the service link and the operator's grant.
// Once any client record exists the steps stay disabled.

#include "pg_dataset.h"

#include <QString>
#include <QWidget>

namespace Ui {
class TfCredentialeApi;
}

class TfCredentialeApi : public QWidget {
    Q_OBJECT
public:
    explicit TfCredentialeApi(QWidget* parent = nullptr);
    ~TfCredentialeApi() override;

    using Query = nax::db::Query;

    // company database
    Query* dsOauth2Client;                          // "any client record yet?"
    Query* PgSQL_insert_oauth2_client;
    Query* PgSQL_insert_oauth2_client_serviciu;
    Query* PgSQL_insert_oauth2_client_serviciu_em;

    // handlers (run through the error box when connected to controls)
    void FormShow();
    void FormClose();
    void ButtonGenTokenClick();
    void ButtonTestTokenClick();
    void ButtonSalveazaClick();
    void ButtonClearMemoClick();
    void LabelHelpClick();

    // The help page on obtaining the token, as a full, encoded address
    // (help site of the settings + the page's path); shared with the renewal screen.
    static QString HelpUrl();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addLine(const QString& line);
    void setSteps(bool gen, bool test, bool save);
    void bindConnection();

    Ui::TfCredentialeApi* ui;
    // kept between the steps and between showings
    QString vCid;
    QString vCs;
    QString vAccessToken;
    QString vRefreshToken;
};

extern TfCredentialeApi* fCredentialeApi;
