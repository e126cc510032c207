#pragma once
// Renews the stored OAuth2 token pair of the operator: a new authorization
// with the client certificate, or the refresh token alone. Writes nothing
// itself; the renewal operations of fProcAnaf store the new pair.

#include <QString>
#include <QWidget>

namespace Ui {
class TfCredentialeApiRefresh;
}

class TfCredentialeApiRefresh : public QWidget {
    Q_OBJECT
public:
    explicit TfCredentialeApiRefresh(QWidget* parent = nullptr);
    ~TfCredentialeApiRefresh() override;

    // handlers (run through the error box when connected to controls)
    void RadioButtonCuCertificatDigitalClick();
    void RadioButtonFaraCertificatDigitalClick();
    void ButtonObtineTokenClick();
    void Button1Click();
    void Label1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addLine(const QString& line);

    Ui::TfCredentialeApiRefresh* ui;
};

extern TfCredentialeApiRefresh* fCredentialeApiRefresh;
