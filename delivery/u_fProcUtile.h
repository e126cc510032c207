#pragma once
// The printing and mail service object: renders a document to a PDF file
// through the report server, mails it over SMTP and logs each sending.
// Never shown; one instance for the whole run.

#include "NaxWebReportService.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace Ui {
class TfProcUtile;
}

class TfProcUtile : public QWidget {
    Q_OBJECT
public:
    explicit TfProcUtile(QWidget* parent = nullptr);
    ~TfProcUtile() override;

    // Settings of the SMTP client, kept from one call to the next.
    struct SmtpClient {
        enum class TlsMode {
            None,            // plain text
            Implicit,        // TLS from the first byte
            ExplicitRequire, // STARTTLS, the upgrade must succeed
            ExplicitTry      // STARTTLS when the server offers it
        };
        QString hostName;
        int port = 25;
        bool useUtf8 = false;
        QString userName;
        QString password;
        TlsMode tlsMode = TlsMode::None;
        int timeoutSec = 180;
        // Tests only: libcurl CONNECT_TO entries ("host:port:host2:port2") that
        // send the connection elsewhere while host, port and the certificate
        // check stay those of the settings.
        QStringList connectTo;
    };

    // The TLS mode of a send: 465 implicit, 587 STARTTLS required. On any
    // other port a send that logs in requires STARTTLS, so the password never
    // travels in clear; one without a login requires it when the stored
    // secure flag is set and takes it when offered otherwise.
    static SmtpClient::TlsMode tlsModeFor(int port, bool login, bool secure);

    SmtpClient ScSMTPClient1;
    NaxWebReportService::NaxWebReportClient HTTPRIOPrintDoc;

    // Outcome of the last SendMail_New.
    QStringList emailServerMessage;
    bool da_nu_transmis = false;

    void SendMail_New(const QString& Host, int Port, bool sslOption, const QString& Password, const QString& User,
                      const QString& From, const QString& Destination, const QString& Subject,
                      const QString& Body, const QString& fileAttachment);

    // Renders the document through the report server into
    // <user data folder>/<pFileName>.pdf, asks the shell pNrExemplare times to
    // perform pPrintOpen on it, and returns the file's path.
    QString printDocNume(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                         bool pDaNuMarcheazaListarea, const QString& pRptNume, const QString& pFileName,
                         const QString& pPrintOpen, int pNrExemplare);

    void InsertDocEmail(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                        const QString& pEmitent, const QString& pEmailAdr);

    // The PDF path for a file name; throws when the name is unusable or would
    // leave the folder.
    static QString pdfPath(const QString& pFileName);

private:
    // One SMTP exchange with the current client settings; throws on failure.
    // `connected` is set once the server accepted the session (greeting,
    // TLS and login done).
    void sendMessage(const QString& from, const QString& destination, const QString& subject,
                     const QString& body, const QString& fileAttachment, bool& connected);

    Ui::TfProcUtile* ui;
};

extern TfProcUtile* fProcUtile;
