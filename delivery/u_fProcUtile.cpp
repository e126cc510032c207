/*
 * Sends mail over SMTP through libcurl and renders documents to PDF through the report server
 * client. SendMail_New first lists every missing argument. It then picks the TLS mode, stores the
 * settings in ScSMTPClient1 and calls sendMessage. Any exception becomes lines of
 * emailServerMessage and sets da_nu_transmis. sendMessage rejects control characters, builds the
 * curl handle, headers and MIME parts, and runs the transfer off the GUI thread. printDocNume
 * checks the file name through pdfPath before asking the server, then writes the PDF atomically
 * and has the shell act on it; InsertDocEmail records a sending through a query held by dmCon.
 */
#include "u_fProcUtile.h"
#include "ui_u_fProcUtile.h"

#include "nax_settings.h"
#include "u_dmCon.h"
#include "nax_ui.h"

#include "atomic_file.h"
#include "gui_wait.h"
#include "http_client.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QTimeZone>

#include <curl/curl.h>

#include <stdexcept>

TfProcUtile* fProcUtile = nullptr;

namespace {

// Encodes the message as UTF-8 into std::runtime_error, so SendMail_New reads it back with
// fromUtf8 from what().
std::runtime_error error(const QString& text) { return std::runtime_error(text.toStdString()); }

// True for any C0 control character (below 0x20, which includes tab, CR and LF) or DEL; characters
// above 0x7F pass.
bool hasControl(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
    return false;
}

// Tests only CR, LF and NUL, a subset of hasControl; it is used on whole assembled header lines.
bool hasLineBreak(const QString& s)
{
    return s.contains(QChar('\r')) || s.contains(QChar('\n')) || s.contains(QChar('\0'));
}

// Only code units above 0x7E count as non-ASCII, so every surrogate half fails the test while
// control characters pass it.
bool isAscii(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() > 0x7E) return false;
    return true;
}

// RFC 2047 encoded words for header text that is not plain ASCII; a word
// never splits a UTF-8 sequence.
QString encodeHeaderText(const QString& s)
{
    // ASCII text passes through unchanged, so a subject such as "Factura 12" stays readable as is.
    if (isAscii(s)) return s;
    QStringList words;
    QByteArray chunk;
    // Splits the text into whole code points first: a surrogate pair is kept as one two-unit
    // string so its four UTF-8 bytes never straddle two words.
    for (const QString& ch : [&] {
             QStringList chars;
             for (int i = 0; i < s.size(); ++i) {
                 if (s[i].isHighSurrogate() && i + 1 < s.size()) {
                     chars << s.mid(i, 2);
                     ++i;
                 } else {
                     chars << QString(s[i]);
                 }
             }
             return chars;
         }()) {
        const QByteArray b = ch.toUtf8();
        // 45 bytes base64-encode to 60 characters; with the 12-character =?UTF-8?B? ... ?= frame a
        // word is at most 72 characters, within the 75 RFC 2047 allows. Example: 22 two-byte
        // letters make 44 bytes, a 23rd would give 46, so it opens the next word.
        if (chunk.size() + b.size() > 45) {
            words << "=?UTF-8?B?" + QString::fromLatin1(chunk.toBase64()) + "?=";
            chunk.clear();
        }
        chunk += b;
    }
    if (!chunk.isEmpty()) words << "=?UTF-8?B?" + QString::fromLatin1(chunk.toBase64()) + "?=";
    // Decoders drop whitespace between adjacent encoded words, so the joining spaces do not show
    // in the decoded text.
    return words.join(' ');
}

// "Name <addr>" or "addr" -> addr.
QString bareAddress(const QString& s)
{
    const int lt = s.lastIndexOf('<');
    if (lt >= 0) {
        const int gt = s.indexOf('>', lt);
        if (gt > lt) return s.mid(lt + 1, gt - lt - 1).trimmed();
    }
    return s.trimmed();
}

// A header address as given, with a non-ASCII display name encoded.
QString headerAddress(const QString& s)
{
    const QString t = s.trimmed();
    const int lt = t.lastIndexOf('<');
    if (lt > 0 && !isAscii(t.left(lt))) {
        QString name = t.left(lt).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
        return encodeHeaderText(name) + " " + t.mid(lt);
    }
    return t;
}

QStringList splitAddresses(const QString& list)
{
    QStringList out;
    for (const QString& part : QString(list).replace(';', ',').split(',', Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty()) out << part.trimmed();
    return out;
}

QByteArray crlf(QString text)
{
    // SMTP needs CRLF line ends: CRLF is first turned into LF so it is not doubled, a lone CR
    // becomes LF, then each LF becomes CRLF.
    text.replace("\r\n", "\n").replace('\r', '\n').replace("\n", "\r\n");
    return text.toUtf8();
}

// libcurl calls this once the connection is up and before the request goes out; it sets the
// caller's bool so a later failure can still be logged as "Conectat".
int onPrereq(void* clientp, char*, char*, int, int)
{
    *static_cast<bool*>(clientp) = true;
    return CURL_PREREQFUNC_OK;
}

// Owns every libcurl object of one send so every exit, an exception included, frees them; h and
// url are created at construction and may be null, which sendMessage checks.
struct CurlCall {
    CURL* h = curl_easy_init();
    CURLU* url = curl_url();
    curl_mime* mime = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* rcpt = nullptr;
    curl_slist* connectTo = nullptr;
    ~CurlCall()
    {
        // Cleaning the handle closes the connection (QUIT), then the message goes.
        if (h) curl_easy_cleanup(h);
        // The MIME tree, lists and URL handle are freed only after the easy handle, which refers
        // to them until its cleanup.
        if (mime) curl_mime_free(mime);
        curl_slist_free_all(headers);
        curl_slist_free_all(rcpt);
        curl_slist_free_all(connectTo);
        if (url) curl_url_cleanup(url);
    }
};

// Turns a non-OK libcurl code into an exception naming the call, e.g. "curl_mime_data: Out of
// memory".
void check(CURLcode rc, const char* what)
{
    if (rc != CURLE_OK) throw error(QStringLiteral("%1: %2").arg(what, curl_easy_strerror(rc)));
}

}  // namespace

TfProcUtile::TfProcUtile(QWidget* parent) : QWidget(parent), ui(new Ui::TfProcUtile)
{
    ui->setupUi(this);
    HTTPRIOPrintDoc.connectTimeoutSec = 60;
    HTTPRIOPrintDoc.transferTimeoutSec = 60;
}

TfProcUtile::~TfProcUtile()
{
    delete ui;
}

TfProcUtile::SmtpClient::TlsMode TfProcUtile::tlsModeFor(int port, bool login, bool secure)
{
    // Example: port 25 with a user name gives ExplicitRequire, port 25 without one and with the
    // flag off gives ExplicitTry; None is never returned here.
    switch (port) {
    case 465: return SmtpClient::TlsMode::Implicit;
    case 587: return SmtpClient::TlsMode::ExplicitRequire;
    default:
        return login || secure ? SmtpClient::TlsMode::ExplicitRequire : SmtpClient::TlsMode::ExplicitTry;
    }
}

void TfProcUtile::SendMail_New(const QString& Host, int Port, bool sslOption, const QString& Password,
                               const QString& User, const QString& From, const QString& Destination,
                               const QString& Subject, const QString& Body, const QString& fileAttachment)
{
    // Cleared first so the list reports only this call.
    emailServerMessage = QStringList();

    // Every missing argument is listed, not just the first; any of them ends the call before the
    // server is contacted, with da_nu_transmis false.
    if (Host.isEmpty()) emailServerMessage << QStringLiteral("Lipseste denumire serviciu SMTP");
    if (Port == 0) emailServerMessage << QStringLiteral("Lipseste portul de iesire pentru serviciul SMTP");
    if (Destination.isEmpty()) emailServerMessage << QStringLiteral("Lipseste destinatarul e-mail-ului");
    if (Subject.isEmpty()) emailServerMessage << QStringLiteral("Lipseste subiectul e-mail-ului");
    if (Body.isEmpty()) emailServerMessage << QStringLiteral("Lipseste textul e-mail-ului");
    if (!emailServerMessage.isEmpty()) {
        da_nu_transmis = false;
        return;
    }

    ScSMTPClient1.hostName = Host;
    ScSMTPClient1.port = Port;
    ScSMTPClient1.useUtf8 = true;
    // Chosen at every send, so one server's mode never carries over to the
    // next. A user name means AUTH goes out (see sendMessage).
    ScSMTPClient1.tlsMode = tlsModeFor(Port, !User.isEmpty(), sslOption);
    ScSMTPClient1.userName = User;
    ScSMTPClient1.password = Password;

    // sendMessage can set connected and still throw, so "Conectat" may precede the error lines,
    // showing how far the session got.
    bool connected = false;
    QString failure;
    try {
        sendMessage(From, Destination, Subject, Body, fileAttachment, connected);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        if (failure.isEmpty()) failure = QStringLiteral("eroare necunoscuta");
    } catch (...) {
        failure = QStringLiteral("eroare necunoscuta");
    }
    if (connected) emailServerMessage << QStringLiteral("Conectat");
    if (!failure.isEmpty()) {
        // The failure is followed by the connection settings, with SSL shown as -1 or 0; the
        // password is left out of the log.
        emailServerMessage << QStringLiteral("ERROR: ") + failure
                           << QStringLiteral("ERROR: HOST ") + Host
                           << QStringLiteral("ERROR: PORT ") + QString::number(Port)
                           << QStringLiteral("ERROR: SSL  ") + (sslOption ? QStringLiteral("-1") : QStringLiteral("0"))
                           << QStringLiteral("ERROR: USER ") + User
                           << QStringLiteral("ERROR: FROM ") + From
                           << QStringLiteral("ERROR: DESTINATION ") + Destination;
        da_nu_transmis = false;
    } else {
        da_nu_transmis = true;
    }
}

void TfProcUtile::sendMessage(const QString& from, const QString& destination, const QString& subject,
                              const QString& body, const QString& fileAttachment, bool& connected)
{
    const SmtpClient& s = ScSMTPClient1;

    // Addresses and subject go into SMTP commands and headers: a line break
    // there would let a value add commands or headers of its own.
    if (hasLineBreak(from) || hasControl(from))
        throw error(QStringLiteral("Adresa expeditorului contine caractere nepermise."));
    if (hasLineBreak(destination) || hasControl(destination))
        throw error(QStringLiteral("Adresa destinatarului contine caractere nepermise."));
    if (hasLineBreak(subject) || hasControl(subject))
        throw error(QStringLiteral("Subiectul e-mail-ului contine caractere nepermise."));
    // Only the bare address goes into MAIL FROM; the display name is kept for the From header.
    const QString fromAddress = bareAddress(from);
    if (fromAddress.isEmpty()) throw error(QStringLiteral("Lipseste adresa expeditorului."));
    // The list is split once and used for both RCPT TO and the To header, so the two always name
    // the same recipients.
    const QStringList recipients = splitAddresses(destination);
    if (recipients.isEmpty()) throw error(QStringLiteral("Lipseste destinatarul e-mail-ului."));
    // The attachment is checked before any connection, so an unreadable file fails without
    // reaching the server.
    if (!fileAttachment.isEmpty()) {
        const QFileInfo fi(fileAttachment);
        if (!fi.isFile() || !fi.isReadable())
            throw error(QStringLiteral("Fisierul atasat nu poate fi citit: %1").arg(fileAttachment));
    }

    CurlCall c;
    if (!c.h || !c.url) throw error(QStringLiteral("libcurl nu poate fi initializat."));

    const bool implicitTls = s.tlsMode == SmtpClient::TlsMode::Implicit;
    // Implicit TLS takes the smtps scheme, every other mode smtp, with STARTTLS decided by
    // CURLOPT_USE_SSL below; a host or port curl rejects is reported as an invalid server address.
    if (curl_url_set(c.url, CURLUPART_SCHEME, implicitTls ? "smtps" : "smtp", 0) != CURLUE_OK
        || curl_url_set(c.url, CURLUPART_HOST, s.hostName.toUtf8().constData(), 0) != CURLUE_OK
        || curl_url_set(c.url, CURLUPART_PORT, QByteArray::number(s.port).constData(), 0) != CURLUE_OK)
        throw error(QStringLiteral("Adresa serverului SMTP nu este valida."));
    check(curl_easy_setopt(c.h, CURLOPT_CURLU, c.url), "CURLOPT_CURLU");
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which the worker thread running
    // the transfer needs.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
    // Receives libcurl's detailed failure text; it lives until the function returns, past
    // curl_easy_perform.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);

    // Implicit TLS also asks CURLUSESSL_ALL, so libcurl never continues unencrypted; ExplicitTry
    // upgrades only when the server offers STARTTLS.
    long useSsl = CURLUSESSL_NONE;
    switch (s.tlsMode) {
    case SmtpClient::TlsMode::None: useSsl = CURLUSESSL_NONE; break;
    case SmtpClient::TlsMode::Implicit:
    case SmtpClient::TlsMode::ExplicitRequire: useSsl = CURLUSESSL_ALL; break;
    case SmtpClient::TlsMode::ExplicitTry: useSsl = CURLUSESSL_TRY; break;
    }
    curl_easy_setopt(c.h, CURLOPT_USE_SSL, useSsl);
    NaxWebReportService::setupCurlTls(c.h);

    // Without a user name the server is used as an open relay: no AUTH.
    const QByteArray user = s.userName.toUtf8(), password = s.password.toUtf8();
    if (!s.userName.isEmpty()) {
        curl_easy_setopt(c.h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c.h, CURLOPT_PASSWORD, password.constData());
    }

    // A timeout below 1 is raised to 1 second. The same value bounds connecting, each server reply
    // and a stall: slower than 1 byte per second for t seconds aborts. With the default 180 each
    // limit is three minutes.
    const long t = qMax(1, s.timeoutSec);
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, t);
    curl_easy_setopt(c.h, CURLOPT_SERVER_RESPONSE_TIMEOUT, t);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, t);
    for (const QString& entry : s.connectTo) c.connectTo = curl_slist_append(c.connectTo, entry.toUtf8().constData());
    if (c.connectTo) curl_easy_setopt(c.h, CURLOPT_CONNECT_TO, c.connectTo);

    const QByteArray mailFrom = "<" + fromAddress.toUtf8() + ">";
    curl_easy_setopt(c.h, CURLOPT_MAIL_FROM, mailFrom.constData());
    for (const QString& r : recipients) c.rcpt = curl_slist_append(c.rcpt, ("<" + bareAddress(r) + ">").toUtf8().constData());
    curl_easy_setopt(c.h, CURLOPT_MAIL_RCPT, c.rcpt);

    // Message headers; every value was checked for line breaks above.
    const QString date =
        QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) + " +0000";
    QStringList toHeader;
    for (const QString& r : recipients) toHeader << headerAddress(r);
    // Date uses the C locale so day and month names are English whatever the system language, in
    // UTC with +0000; To keeps each recipient's display name, encoded when not ASCII.
    const QStringList headerLines = {
        "Date: " + date,
        "From: " + headerAddress(from),
        "To: " + toHeader.join(", "),
        "Subject: " + encodeHeaderText(subject),
    };
    for (const QString& line : headerLines) {
        if (hasLineBreak(line)) throw error(QStringLiteral("Antet e-mail nepermis."));
        c.headers = curl_slist_append(c.headers, line.toUtf8().constData());
    }
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);

    c.mime = curl_mime_init(c.h);
    curl_mimepart* text = curl_mime_addpart(c.mime);
    // The body goes as UTF-8 text, quoted-printable, so long lines and non-ASCII letters survive
    // servers that only carry 7-bit text.
    const QByteArray bodyBytes = crlf(body);
    check(curl_mime_data(text, bodyBytes.constData(), size_t(bodyBytes.size())), "curl_mime_data");
    check(curl_mime_type(text, "text/plain; charset=UTF-8"), "curl_mime_type");
    check(curl_mime_encoder(text, "quoted-printable"), "curl_mime_encoder");
    if (!fileAttachment.isEmpty()) {
        curl_mimepart* file = curl_mime_addpart(c.mime);
        // curl_mime_filedata reads the file during the transfer and also sets the part's file name
        // to the path's last component.
        check(curl_mime_filedata(file, QFile::encodeName(fileAttachment).constData()), "curl_mime_filedata");
        // The type comes from QMimeDatabase, e.g. application/pdf for a .pdf file; base64 keeps
        // binary content intact.
        const QString type = QMimeDatabase().mimeTypeForFile(fileAttachment).name();
        check(curl_mime_type(file, type.toUtf8().constData()), "curl_mime_type");
        check(curl_mime_encoder(file, "base64"), "curl_mime_encoder");
        // the file's own name; a name with a double quote or line break cannot stand in the header
        const QString name = QFileInfo(fileAttachment).fileName();
        if (hasControl(name) || name.contains('"'))
            throw error(QStringLiteral("Numele fisierului atasat nu este permis: %1").arg(name));
    }
    curl_easy_setopt(c.h, CURLOPT_MIMEPOST, c.mime);

    // The callback is the only thing that sets connected; it stays false when the connection
    // itself fails.
    curl_easy_setopt(c.h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(c.h, CURLOPT_PREREQDATA, &connected);

    CURLcode rc = CURLE_OK;
    // rc is read as soon as runOffGuiThread returns.
    nax::gui::runOffGuiThread([&] { rc = curl_easy_perform(c.h); });
    // STARTTLS was required but not available; the message says why it was required: a login, or
    // the secure flag when there is no user.
    if (rc == CURLE_USE_SSL_FAILED)
        throw error(QStringLiteral("Serverul SMTP %1:%2 nu ofera STARTTLS; %3")
                        .arg(s.hostName)
                        .arg(s.port)
                        .arg(s.userName.isEmpty()
                                 ? QStringLiteral("setarea contului cere o conexiune securizata.")
                                 : QStringLiteral("parola nu se trimite pe o conexiune necriptata.")));
    if (rc != CURLE_OK) {
        // libcurl's own buffer is preferred for its detail; the generic code text is used when it
        // stayed empty.
        QString msg = errbuf[0] ? QString::fromUtf8(errbuf).trimmed() : QString::fromUtf8(curl_easy_strerror(rc));
        throw error(nax::http::transportFailureText(
            rc, QStringLiteral("serverul SMTP %1:%2").arg(s.hostName).arg(s.port), msg));
    }
}

QString TfProcUtile::pdfPath(const QString& pFileName)
{
    // cleanPath drops a trailing slash and doubled separators from the data folder.
    const QString base = QDir::cleanPath(nax::settings().userDataDir);
    if (pFileName.isEmpty() || hasControl(pFileName))
        throw error(QStringLiteral("Nume de fisier nepermis."));
    if (QDir::isAbsolutePath(pFileName))
        throw error(QStringLiteral("Nume de fisier nepermis: \"%1\"").arg(pFileName));
    // A separator names a subfolder; "." and ".." never do, so the file stays in the folder.
    for (const QString& part : pFileName.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            throw error(QStringLiteral("Nume de fisier nepermis: \"%1\"").arg(pFileName));
    }
    // ".pdf" is always appended, so a name "F12.pdf" would give F12.pdf.pdf.
    return base + "/" + pFileName + ".pdf";
}

QString TfProcUtile::printDocNume(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                                  bool pDaNuMarcheazaListarea, const QString& pRptNume, const QString& pFileName,
                                  const QString& pPrintOpen, int pNrExemplare)
{
    using namespace NaxWebReportService;
    // The name is checked before the server is asked (and marks the document printed).
    const QString path = pdfPath(pFileName);

    accessClass access;
    access.set_user(dmCon->glUser);
    access.set_password(dmCon->glUserP);
    access.set_dataBase(dmCon->conNax->database);
    access.set_fileType(QStringLiteral("pdf"));
    access.set_reportName(pRptNume);

    parametersClass params;
    // Noon UTC keeps the calendar day under any offset up to twelve hours: 12:00 UTC is 01:00 at
    // UTC-11 and 23:00 at UTC+11.
    params.set_dataDoc(QDateTime(pDataDoc, QTime(12, 0, 0), QTimeZone::utc()));
    params.set_tipDoc(pTipDoc);
    params.set_nrDoc(pNrDoc);
    params.set_marcheazaListare(pDaNuMarcheazaListarea);

    // The address is rebuilt at every call from the current protocol and host held by dmCon.
    HTTPRIOPrintDoc.url = dmCon->glJasProtocol + "://" + dmCon->glJasIP
                          + "/JavaReportService/NaxWebReportService?WSDL";
    const QByteArray pdf = HTTPRIOPrintDoc.printDoc(access, params);

    const QFileInfo fi(path);
    // mkpath also succeeds when the folder exists, and creates any subfolders named in pFileName.
    if (!QDir().mkpath(fi.absolutePath()))
        throw error(QStringLiteral("Nu se poate crea folderul %1").arg(fi.absolutePath()));
    // a failed write leaves the old file whole
    if (const QString why = nax::writeFileAtomically(path, pdf); !why.isEmpty())
        throw error(QStringLiteral("Nu se poate scrie fisierul %1: %2").arg(path, why));

    // a desktop that cannot open the file says so once, not once per copy
    for (int i = 0; i < pNrExemplare; ++i)
        if (!nax::ui::shell().open(path, nax::ui::ShowMode::Hidden, pPrintOpen)) break;
    return path;
}

void TfProcUtile::InsertDocEmail(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                                 const QString& pEmitent, const QString& pEmailAdr)
{
    // Binds the five values by name on the query held by dmCon and runs it; the values are passed
    // as given, unchecked here.
    auto* q = dmCon->PgSQLInsertDocEmail;
    q->setParam("pDataDoc", pDataDoc);
    q->setParam("pTipDoc", pTipDoc);
    q->setParam("pNrDoc", pNrDoc);
    q->setParam("pEmitent", pEmitent);
    q->setParam("pEmailAdr", pEmailAdr);
    q->execute();
}
