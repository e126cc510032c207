// PDF conversion of an e-invoice XML by the authority, and the taxpayer lookup.

#include "u_fProcAnaf.h"

#include "nax_kit.h"
#include "nax_settings.h"
#include "u_dmCon.h"

#include "atomic_file.h"

#include <QDir>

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
    if (const QString why = nax::writeFileAtomically(path, bytes); !why.isEmpty())
        throw AnafError("(" + op + ") Eroare la scrierea fisierului " + path + ": " + why);
    return path;
}

// Posts the XML to a conversion service (with the bearer token when there is
// one) and writes the PDF it answers; op names the operation in the errors.
QString convertToPdf(nax::http::RestClient* client, const QString& host, const QString& resource,
                     const QString* token, const QString& xml, const QString& op, const QString& pIndexIncarcare)
{
    client->baseUrl = host;
    TfProcAnaf::RestRequest req;
    req.method = "POST";
    req.resource = resource;
    req.accept = QStringLiteral("application/pdf, application/json;q=0.9, */*;q=0.8");
    req.clearParams();
    if (token) TfProcAnaf::AddBearer(req, *token);
    req.clearBody();
    req.setBody(xml.toUtf8(), QStringLiteral("text/plain"));

    const TfProcAnaf::Response r = TfProcAnaf::Execute(client, req, op);
    if (r.statusCode != 200)
        throw AnafError("(" + op + ") EROARE - XML-ul nu s-a putut transforma in PDF. StatusCode =  "
                        + QString::number(r.statusCode) + ", content = " + r.text());
    if (r.mediaType != QLatin1String("application/pdf"))
        throw AnafError("(" + op + ") EROARE - content=" + r.text());
    return writePdf(op, pIndexIncarcare, r.body);
}

}  // namespace

// ---------------------------------------------------------------- PDF conversion

void TfProcAnaf::Transformare_xml_eFact_pdf(const QString& pXml, const QString& pIndexIncarcare,
                                            const QString& pTipDocXml, QString& pFisier)
{
    pFisier.clear();
    // the public host: no token, no certificate, nothing but the body
    pFisier = convertToPdf(RESTClient1, HostPublic(), kPathTransformare + standardOf(pTipDocXml) + QStringLiteral("/DA"),
                           nullptr, pXml, QStringLiteral("Transformare_xml_eFact_pdf"), pIndexIncarcare);
}

void TfProcAnaf::Transformare_xml_eFact_pdfApi(const QString& pXml, const QString& pIndexIncarcare,
                                               const QString& pTipDocXml, QString& pFisier)
{
    pFisier.clear();
    const QString token = GetUserAccessToken(dmCon->glUser, kEFact);
    // the conversion lives under "prod" whatever environment the caller works in
    pFisier = convertToPdf(RESTClientAnaf, HostToken(), kPathTransformare + standardOf(pTipDocXml), &token, pXml,
                           QStringLiteral("Transformare_xml_eFact_pdfApi"), pIndexIncarcare);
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
