// PDF conversion of an e-invoice XML by the authority, and the taxpayer lookup.

#include "u_fProcAnaf.h"

#include "nax_kit.h"
#include "nax_settings.h"
#include "u_dmCon.h"

#include <QDir>
#include <QSaveFile>

using nax::anaf::AnafError;

namespace {

const QString kEFact = QStringLiteral("eFact");
const QString kPathTransformare = QStringLiteral("prod/FCTEL/rest/transformare/");

// Conversion standard by the UBL root name, compared exactly.
QString standardOf(const QString& pTipDocXml)
{
    if (pTipDocXml == QLatin1String("Invoice")) return QStringLiteral("FACT1");
    if (pTipDocXml == QLatin1String("CreditNote")) return QStringLiteral("FCN");
    return QString();
}

// The PDF goes into the common data folder under a name that cannot leave it
// (document numbers may hold "/"); written aside and renamed, so a failed
// write leaves the earlier file as it was.
QString writePdf(const QString& op, const QString& pIndexIncarcare, const QByteArray& bytes)
{
    const QString dir = QDir::cleanPath(nax::settings().commonDataDir);
    if (dir.isEmpty() || dir == QLatin1String("."))
        throw AnafError("(" + op + ") Folderul pentru fisierele PDF nu este stabilit (NAX_COMMON_DATA_DIR).");
    if (!QDir().mkpath(dir))
        throw AnafError("(" + op + ") Folderul " + dir + " nu poate fi creat.");
    const QString path = dir + u'/' + nax::kit::safeFileName(pIndexIncarcare + QStringLiteral(".pdf"));
    auto fail = [&](const QString& why) {
        throw AnafError("(" + op + ") Eroare la scrierea fisierului " + path + ": " + why);
    };
    // unbuffered, so a short write (disk full, size limit) shows here instead of
    // being committed as a truncated file
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) fail(f.errorString());
    const qint64 written = f.write(bytes);
    if (written != bytes.size())
        fail(written < 0 ? f.errorString()
                         : QStringLiteral("s-au scris %1 din %2 octeti").arg(written).arg(bytes.size()));
    if (!f.commit()) fail(f.errorString());
    return path;
}

}  // namespace

// ---------------------------------------------------------------- PDF conversion

void TfProcAnaf::Transformare_xml_eFact_pdf(const QString& pXml, const QString& pIndexIncarcare,
                                            const QString& pTipDocXml, QString& pFisier)
{
    pFisier.clear();
    const QString op = QStringLiteral("Transformare_xml_eFact_pdf");

    // the public host: no token, no certificate, nothing but the body
    RESTClient1->baseUrl = HostPublic();
    RestRequest req;
    req.method = "POST";
    req.resource = kPathTransformare + standardOf(pTipDocXml) + QStringLiteral("/DA");
    req.accept = QStringLiteral("application/pdf, application/json;q=0.9, */*;q=0.8");
    req.clearParams();
    req.clearBody();
    req.setBody(pXml.toUtf8(), QStringLiteral("text/plain"));

    const Response r = RESTClient1->execute(req);
    if (r.statusCode != 200)
        throw AnafError("(" + op + ") EROARE - XML-ul nu s-a putut transforma in PDF. StatusCode =  "
                        + QString::number(r.statusCode) + ", content = " + r.text());
    if (r.mediaType != QLatin1String("application/pdf"))
        throw AnafError("(" + op + ") EROARE - content=" + r.text());
    pFisier = writePdf(op, pIndexIncarcare, r.body);
}

void TfProcAnaf::Transformare_xml_eFact_pdfApi(const QString& pXml, const QString& pIndexIncarcare,
                                               const QString& pTipDocXml, QString& pFisier)
{
    pFisier.clear();
    const QString op = QStringLiteral("Transformare_xml_eFact_pdfApi");
    const QString token = GetUserAccessToken(dmCon->glUser, kEFact);

    RESTClientAnaf->baseUrl = HostToken();
    RestRequest req;
    req.method = "POST";
    // the conversion lives under "prod" whatever environment the caller works in
    req.resource = kPathTransformare + standardOf(pTipDocXml);
    req.accept = QStringLiteral("application/pdf, application/json;q=0.9, */*;q=0.8");
    req.clearParams();
    AddBearer(req, token);
    req.clearBody();
    req.setBody(pXml.toUtf8(), QStringLiteral("text/plain"));

    const Response r = RESTClientAnaf->execute(req);
    if (r.statusCode != 200)
        throw AnafError("(" + op + ") EROARE - XML-ul nu s-a putut transforma in PDF. StatusCode =  "
                        + QString::number(r.statusCode) + ", content = " + r.text());
    if (r.mediaType != QLatin1String("application/pdf"))
        throw AnafError("(" + op + ") EROARE - content=" + r.text());
    pFisier = writePdf(op, pIndexIncarcare, r.body);
}

// ---------------------------------------------------------------- taxpayer lookup

void TfProcAnaf::GetInfAnaf(const QString& pCui, const QDate& pDataDoc, int& statusCode, QString& statusText,
                            QString& content)
{
    statusText.clear();
    content.clear();
    if (pCui.size() > 10) throw AnafError(QStringLiteral("cod fiscal mai mare de 10 cifre ") + pCui);
    // the code goes into the body unquoted, as a JSON number: only digits may pass
    bool digits = !pCui.isEmpty();
    for (QChar c : pCui) digits = digits && c >= u'0' && c <= u'9';
    if (!digits)
        throw AnafError(QStringLiteral("cod fiscal invalid, se accepta doar cifre (1-10): ") + pCui);

    const QByteArray body = (QStringLiteral("[{\"cui\":") + pCui + QStringLiteral(", \"data\":\"")
                             + pDataDoc.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("\"}]"))
                                .toUtf8();
    NetHTTPClient1->contentType = QStringLiteral("application/json");
    const Response r = NetHTTPClient1->post(dmCon->glUrlAnafContribuabili, body);
    SetResult(r, statusCode, statusText, content, true);
}

void TfProcAnaf::GetInfDocAnaf(const QString& pCui, const QDate& pDataDoc, int& statusCode, QString& statusText,
                               QString& content)
{
    Q_UNUSED(pCui);
    Q_UNUSED(pDataDoc);
    Q_UNUSED(statusCode);
    statusText.clear();
    content.clear();
}
