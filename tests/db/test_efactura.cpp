// The e-invoice functions of the company database: the UBL generator checked
// against the UBL 2.1 schema and the authority's EN 16931 / CIUS-RO rules
// (decisive rules written as XPath 1.0, evaluated by the server's libxml2),
// the XML reader, the SPV helpers and the import of sent invoices.

#include "testdb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <stdexcept>
#include <vector>

using naxtest::TestDb;

// PrintTo is declared inside Qt's namespace so that googletest finds it through argument-dependent
// lookup for QString. A failed EXPECT_EQ on two QStrings then prints both texts in quotes instead
// of raw bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Reads a sample file under the test data directory's anaf-samples folder and decodes it as UTF-8.
// An unreadable file throws with its path, so a missing sample stops the test with a clear message
// instead of being compared as an empty text.
QString readShared(const QString& rel)
{
    QFile f(naxtest::dataDir() + "/anaf-samples/" + rel);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + f.fileName()).toStdString());
    // The file is opened without QIODevice::Text, so CR LF line ends and any byte-order mark reach
    // the caller unchanged. The reader test relies on the authority's example still holding
    // "\r\n".
    return QString::fromUtf8(f.readAll());
}

// The authority's sample invoice. The reader tests use it as it is. The import tests swap its
// seller VAT id for the company's so that it passes as one of the company's own sent invoices.
QString exampleInvoice() { return readShared("ubl-samples/anaf_eInvoice_ex.xml"); }

const QString kNs = QStringLiteral(
    "array[array['cbc','urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2'],"
    "array['cac','urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2']]");

// String value of an XPath 1.0 expression over an XML text, as the server
// computes it (markup characters come back escaped).
QString xpathValue(TestDb& db, const QString& xml, const QString& expr)
{
    // The expression travels as parameter $2 and is wrapped in string(...) on the server, so
    // quotes inside the XPath need no SQL escaping. Every result comes back as one text: booleans
    // as "true"/"false", and count() as a plain number such as "3". A text that is not a
    // well-formed document makes xmlparse fail, and db.scalar then throws.
    return db.scalar(QStringLiteral("select (xpath('string(' || $2 || ')', xmlparse(document $1), %1))[1]::text").arg(kNs),
                     {xml, expr});
}

// One checkable rule. The id is only the label reported when the test fails, and it can name
// several related rules that one expression covers together.
struct Rule {
    const char* id;
    const char* test;  // XPath 1.0, true when the document meets the rule
};

// Both line kinds under one name, so every rule built on it applies to invoices and credit notes
// alike.
#define LINES "(/*/cac:InvoiceLine|/*/cac:CreditNoteLine)"
#define LMT "/*/cac:LegalMonetaryTotal"
// Selects the TaxTotal in the document currency. A document in another currency also carries a
// TaxTotal in RON (see BR-53), and the totals and breakdown rules must use only the first.
#define TTDOC "/*/cac:TaxTotal[cbc:TaxAmount/@currencyID = /*/cbc:DocumentCurrencyCode]"
#define SELLER "/*/cac:AccountingSupplierParty/cac:Party"
#define BUYER "/*/cac:AccountingCustomerParty/cac:Party"
// A space-padded list of county codes. contains(list, concat(' ', code, ' ')) matches whole codes
// only: 'RO-B' matches ' RO-B ', while 'RO' or 'CJ' finds no ' RO ' or ' CJ ' and fails.
#define RO_COUNTIES                                                                                             \
    "' RO-AB RO-AG RO-AR RO-B RO-BC RO-BH RO-BN RO-BR RO-BT RO-BV RO-BZ RO-CJ RO-CL RO-CS RO-CT RO-CV RO-DB RO-DJ " \
    "RO-GJ RO-GL RO-GR RO-HD RO-HR RO-IF RO-IL RO-IS RO-MH RO-MM RO-MS RO-NT RO-OT RO-PH RO-SB RO-SJ RO-SM RO-SV "  \
    "RO-TL RO-TM RO-TR RO-VL RO-VN RO-VS '"
// The only city names accepted for an address in county RO-B.
#define SECTORS "(cbc:CityName = 'SECTOR1' or cbc:CityName = 'SECTOR2' or cbc:CityName = 'SECTOR3' or " \
                "cbc:CityName = 'SECTOR4' or cbc:CityName = 'SECTOR5' or cbc:CityName = 'SECTOR6')"

// The rules of the authority's package (ro16931-ubl-1.0.9) that the generated
// documents can touch, restated in XPath 1.0.
const Rule kRules[] = {
    {"BR-RO-001", "/*/cbc:CustomizationID = 'urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1'"},
    {"BR-01..05", "/*/cbc:ID != '' and /*/cbc:IssueDate and (/*/cbc:InvoiceTypeCode or /*/cbc:CreditNoteTypeCode)"
                  " and /*/cbc:DocumentCurrencyCode != ''"},
    {"BR-RO-020", "/*/cbc:InvoiceTypeCode[. = '380' or . = '384' or . = '389' or . = '751'] or /*/cbc:CreditNoteTypeCode = '381'"},
    {"BR-RO-010", "translate(/*/cbc:ID, '0123456789', '') != /*/cbc:ID"},
    {"BR-RO-DT001/003", "string-length(/*/cbc:IssueDate) = 10 and not(//cbc:DueDate[string-length(.) != 10])"
                        " and not(//cbc:PaymentDueDate[string-length(.) != 10])"},
    {"BR-06/07", SELLER "/cac:PartyLegalEntity/cbc:RegistrationName != '' and " BUYER "/cac:PartyLegalEntity/cbc:RegistrationName != ''"},
    {"BR-08..11", SELLER "/cac:PostalAddress/cac:Country/cbc:IdentificationCode != '' and "
                  BUYER "/cac:PostalAddress/cac:Country/cbc:IdentificationCode != ''"},
    {"BR-CL-14", "not(//cac:Country/cbc:IdentificationCode[string-length(.) != 2 or translate(., 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', '') != ''])"},
    {"BR-16", "count(" LINES ") > 0"},
    {"BR-21..26", "not(" LINES "[not(cbc:ID != '') or not(cbc:InvoicedQuantity/@unitCode or cbc:CreditedQuantity/@unitCode)"
                  " or not(cbc:LineExtensionAmount) or not(cac:Item/cbc:Name != '') or not(cac:Price/cbc:PriceAmount)"
                  " or count(cac:Item/cac:ClassifiedTaxCategory) != 1])"},
    {"BR-27", "not(//cbc:PriceAmount[number(.) < 0])"},
    {"BR-CO-10", "round(sum(" LINES "/cbc:LineExtensionAmount) * 100) = round(" LMT "/cbc:LineExtensionAmount * 100)"},
    {"BR-CO-13", "round((" LMT "/cbc:LineExtensionAmount + sum(" LMT "/cbc:ChargeTotalAmount) - sum(" LMT "/cbc:AllowanceTotalAmount)) * 100)"
                 " = round(" LMT "/cbc:TaxExclusiveAmount * 100)"},
    {"BR-CO-14", "round(" TTDOC "/cbc:TaxAmount * 100) = round(sum(" TTDOC "/cac:TaxSubtotal/cbc:TaxAmount) * 100)"},
    {"BR-CO-15", "count(/*/cac:TaxTotal/cbc:TaxAmount[@currencyID = /*/cbc:DocumentCurrencyCode]) = 1 and "
                 "round(" LMT "/cbc:TaxInclusiveAmount * 100) = round((" LMT "/cbc:TaxExclusiveAmount + " TTDOC "/cbc:TaxAmount) * 100)"},
    {"BR-CO-16", "round(" LMT "/cbc:PayableAmount * 100) = round((" LMT "/cbc:TaxInclusiveAmount - sum(" LMT "/cbc:PrepaidAmount)"
                 " + sum(" LMT "/cbc:PayableRoundingAmount)) * 100)"},
    {"BR-CO-17", "not(" TTDOC "/cac:TaxSubtotal[cbc:TaxAmount - round(cbc:TaxableAmount * cac:TaxCategory/cbc:Percent) div 100 > 0.001"
                 " or round(cbc:TaxableAmount * cac:TaxCategory/cbc:Percent) div 100 - cbc:TaxAmount > 0.001])"},
    {"BR-CO-18", "count(" TTDOC "/cac:TaxSubtotal) > 0"},
    {"BR-45..48", "not(" TTDOC "/cac:TaxSubtotal[not(cbc:TaxableAmount) or not(cbc:TaxAmount) or not(cac:TaxCategory/cbc:ID != '')"
                  " or (cac:TaxCategory/cbc:ID != 'O' and not(cac:TaxCategory/cbc:Percent))])"},
    {"BR-S-05", "not(//cac:ClassifiedTaxCategory[cbc:ID = 'S' and not(cbc:Percent > 0)])"},
    {"BR-Z/E/AE/IC/G-05", "not(//cac:ClassifiedTaxCategory[cbc:ID != 'S' and cbc:ID != 'O' and number(cbc:Percent) != 0])"},
    {"BR-Z/E/AE-09", "not(" TTDOC "/cac:TaxSubtotal[cac:TaxCategory/cbc:ID != 'S' and number(cbc:TaxAmount) != 0])"},
    {"BR-E/AE/IC/G-10", "not(//cac:TaxSubtotal/cac:TaxCategory[(cbc:ID = 'E' or cbc:ID = 'AE' or cbc:ID = 'K' or cbc:ID = 'G')"
                        " and not(cbc:TaxExemptionReasonCode or cbc:TaxExemptionReason)])"},
    {"BR-S/Z-10", "not(//cac:TaxSubtotal/cac:TaxCategory[(cbc:ID = 'S' or cbc:ID = 'Z') and (cbc:TaxExemptionReasonCode or cbc:TaxExemptionReason)])"},
    {"BR-CL-22", "not(//cbc:TaxExemptionReasonCode[not(starts-with(., 'VATEX-EU-'))])"},
    {"BR-S/Z/E/AE-02", "not(//cac:ClassifiedTaxCategory[cbc:ID = 'S' or cbc:ID = 'Z' or cbc:ID = 'E' or cbc:ID = 'AE' or cbc:ID = 'K' or cbc:ID = 'G'])"
                       " or " SELLER "/cac:PartyTaxScheme/cbc:CompanyID != ''"},
    {"BR-AE-02", "not(//cac:ClassifiedTaxCategory[cbc:ID = 'AE']) or " BUYER "/cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT']/cbc:CompanyID != ''"
                 " or " BUYER "/cac:PartyLegalEntity/cbc:CompanyID != ''"},
    {"BR-IC-02", "not(//cac:ClassifiedTaxCategory[cbc:ID = 'K']) or " BUYER "/cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT']/cbc:CompanyID != ''"},
    {"BR-IC-11/12", "not(//cac:ClassifiedTaxCategory[cbc:ID = 'K']) or (/*/cac:Delivery/cbc:ActualDeliveryDate and "
                    "/*/cac:Delivery/cac:DeliveryLocation/cac:Address/cac:Country/cbc:IdentificationCode)"},
    {"BR-O-02/05/11/12", "not(//cac:ClassifiedTaxCategory[cbc:ID = 'O']) or (not(//cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT'])"
                         " and not(//cac:ClassifiedTaxCategory[cbc:ID = 'O']/cbc:Percent) and not(//cac:TaxCategory[cbc:ID = 'O']/cbc:Percent)"
                         " and not(//cac:ClassifiedTaxCategory[cbc:ID != 'O']) and not(//cac:TaxSubtotal/cac:TaxCategory[cbc:ID != 'O']))"},
    {"BR-CO-09", "not(//cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT']/cbc:CompanyID[string-length(.) < 3 or "
                 "translate(substring(., 1, 2), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', '') != ''])"},
    {"BR-CO-26", SELLER "/cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT']/cbc:CompanyID or " SELLER "/cac:PartyIdentification/cbc:ID"
                 " or " SELLER "/cac:PartyLegalEntity/cbc:CompanyID"},
    {"UBL-SR-11/12/17/18", "count(" SELLER "/cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT']) <= 1 and count(" SELLER "/cac:PartyLegalEntity) <= 1"
                           " and count(" BUYER "/cac:PartyTaxScheme[cac:TaxScheme/cbc:ID = 'VAT']) <= 1 and count(" BUYER "/cac:PartyLegalEntity) <= 1"},
    {"BR-CO-25", "not(" LMT "/cbc:PayableAmount > 0) or /*/cbc:DueDate or /*/cac:PaymentTerms/cbc:Note != ''"},
    {"BR-53/BR-RO-030", "(/*/cbc:DocumentCurrencyCode = 'RON' and (not(/*/cbc:TaxCurrencyCode) or /*/cbc:TaxCurrencyCode = 'RON')) or "
                        "(/*/cbc:TaxCurrencyCode = 'RON' and count(/*/cac:TaxTotal/cbc:TaxAmount[@currencyID = 'RON']) = 1"
                        " and not(/*/cac:TaxTotal[cbc:TaxAmount/@currencyID = 'RON']/cac:TaxSubtotal))"},
    {"BR-CL-03/04", "not(//*[@currencyID][@currencyID != /*/cbc:DocumentCurrencyCode]"
                    "[not(local-name() = 'TaxAmount' and parent::cac:TaxTotal and @currencyID = /*/cbc:TaxCurrencyCode)])"},
    {"UBL-DT-01/BR-DEC", "not(//*[@currencyID][local-name() != 'PriceAmount' and local-name() != 'BaseAmount']"
                         "[string-length(substring-after(., '.')) > 2])"},
    {"BR-61", "not(/*/cac:PaymentMeans[(cbc:PaymentMeansCode = '30' or cbc:PaymentMeansCode = '58') and not(cac:PayeeFinancialAccount/cbc:ID != '')])"},
    {"BR-49", "not(/*/cac:PaymentMeans[not(cbc:PaymentMeansCode != '')])"},
    {"BR-55", "not(/*/cac:BillingReference[not(cac:InvoiceDocumentReference/cbc:ID != '')])"},
    {"BR-RO-065", SELLER "/cac:PartyTaxScheme/cbc:CompanyID != ''"},
    {"BR-RO-120", BUYER "/cac:PartyLegalEntity/cbc:CompanyID != '' or " BUYER "/cac:PartyTaxScheme/cbc:CompanyID != ''"},
    {"BR-RO-081/082", "normalize-space(" SELLER "/cac:PostalAddress/cbc:StreetName) != '' and normalize-space(" BUYER "/cac:PostalAddress/cbc:StreetName) != ''"},
    {"BR-RO-091/092", "normalize-space(" SELLER "/cac:PostalAddress/cbc:CityName) != '' and normalize-space(" BUYER "/cac:PostalAddress/cbc:CityName) != ''"},
    {"BR-RO-100/101/202", "not(//*[cac:Country/cbc:IdentificationCode = 'RO' and cbc:CountrySubentity = 'RO-B' and not(" SECTORS ")])"},
    {"BR-RO-110/111/212", "not(//*[cac:Country/cbc:IdentificationCode = 'RO'][not(string-length(cbc:CountrySubentity) > 0 and "
                          "contains(" RO_COUNTIES ", concat(' ', cbc:CountrySubentity, ' ')))])"},
    {"BR-RO-180/201/211", "not(/*/cac:Delivery/cac:DeliveryLocation/cac:Address[not(normalize-space(cbc:StreetName) != '')"
                          " or not(normalize-space(cbc:CityName) != '') or not(normalize-space(cbc:CountrySubentity) != '')])"},
    {"BR-RO-L020", "not(//cbc:PostalZone[string-length(normalize-space(.)) > 20])"},
    {"BR-RO-L050", "not(//cbc:CityName[string-length(normalize-space(.)) > 50])"},
    {"BR-RO-L100", "not(" LINES "/cac:Item/cbc:Name[string-length(normalize-space(.)) > 100]) and "
                   "not(/*/cbc:AccountingCost[string-length(normalize-space(.)) > 100]) and "
                   "not(//cac:Contact/*[string-length(normalize-space(.)) > 100])"},
    {"BR-RO-L150", "not(//cbc:StreetName[string-length(normalize-space(.)) > 150])"},
    {"BR-RO-L200", "not(//cac:PartyLegalEntity/cbc:RegistrationName[string-length(normalize-space(.)) > 200]) and "
                   "not(//cac:PartyName/cbc:Name[string-length(normalize-space(.)) > 200]) and "
                   "not(" LINES "/cac:Item/cbc:Description[string-length(normalize-space(.)) > 200]) and "
                   "string-length(normalize-space(/*/cbc:ID)) <= 200 and "
                   "not((/*/cac:OrderReference/* | /*/cac:ContractDocumentReference/cbc:ID | /*/cac:DespatchDocumentReference/cbc:ID |"
                   " /*/cac:ReceiptDocumentReference/cbc:ID | /*/cac:OriginatorDocumentReference/cbc:ID |"
                   " /*/cac:AdditionalDocumentReference/cbc:ID | /*/cac:BillingReference/cac:InvoiceDocumentReference/cbc:ID)"
                   "[string-length(normalize-space(.)) > 200])"},
    {"BR-RO-L300", "not(//cbc:Note[string-length(normalize-space(.)) > 300])"},
    {"BR-RO-A020", "count(/*/cbc:Note) <= 20"},
    {"BR-CL-23", "not(//@unitCode[not(contains(' H87 C62 KGM HUR LTR MTR MON SET ', concat(' ', ., ' ')))])"},
    {"BR-CL-13/BR-64/65", "not(//cbc:ItemClassificationCode[not(@listID = 'STI' or @listID = 'TSP')]) and "
                          "not(//cbc:ItemClassificationCode[@listID = 'STI'][string-length(.) != 10 or substring(., 9, 1) != '-' or "
                          "translate(concat(substring(., 1, 8), substring(., 10)), '0123456789', '') != ''])"
                          " and not(//cbc:ItemClassificationCode[@listID = 'TSP'][string-length(.) != 8 or translate(., '0123456789', '') != ''])"},
};

// Evaluates every rule on its own, one server round trip each, and collects the ids of those that
// are not "true". The ids are kept in kRules order, so tests that expect several failures must
// list them in that same order. A rule whose expression raises an error throws instead of counting
// as failed.
QStringList failedRules(TestDb& db, const QString& xml)
{
    QStringList failed;
    for (const Rule& r : kRules)
        if (xpathValue(db, xml, QString::fromLatin1(r.test)) != QStringLiteral("true")) failed << QString::fromLatin1(r.id);
    return failed;
}

// One VAT breakdown per standard rate and per other category, each equal to
// its lines (BR-S-08, BR-Z-08, BR-E-08, BR-AE-08; BR-Z-01, BR-E-01, BR-AE-01).
QString breakdownMismatches(TestDb& db, const QString& xml)
{
    return db.scalar(QStringLiteral(R"(
with x as (select xmlparse(document $1) as d),
linii as (
  select t.cat, case when t.cat = 'S' then t.pct else 0 end as pct, sum(t.net) as baza
    from x, xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                   'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                     '/*/cac:InvoiceLine | /*/cac:CreditNoteLine' passing x.d
                     columns cat text path 'cac:Item/cac:ClassifiedTaxCategory/cbc:ID',
                             pct numeric path 'cac:Item/cac:ClassifiedTaxCategory/cbc:Percent',
                             net numeric path 'cbc:LineExtensionAmount') t
   group by 1, 2),
sub as (
  select t.cat, case when t.cat = 'S' then t.pct else 0 end as pct, sum(t.baza) as baza, count(*) as n
    from x, xmltable(xmlnamespaces('urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2' as cbc,
                                   'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2' as cac),
                     '/*/cac:TaxTotal[cbc:TaxAmount/@currencyID = /*/cbc:DocumentCurrencyCode]/cac:TaxSubtotal' passing x.d
                     columns cat text path 'cac:TaxCategory/cbc:ID',
                             pct numeric path 'cac:TaxCategory/cbc:Percent',
                             baza numeric path 'cbc:TaxableAmount') t
   group by 1, 2)
select coalesce(string_agg(coalesce(l.cat, s.cat) || ' ' || coalesce(l.pct, s.pct) || ': lines ' || coalesce(l.baza::text, '-')
                           || ', breakdown ' || coalesce(s.baza::text, '-') || ' x' || coalesce(s.n, 0), '; '), '')
  from linii l full join sub s on s.cat = l.cat and s.pct = l.pct
 where l.baza is distinct from s.baza or s.n <> 1)"),
                     {xml});
}

// The key of one document as text, with the date kept in the form data_doc::text prints.
struct DocKey {
    QString data, tip, nr;
};

// The three key parts come back as one '|'-joined text per row and are split again, which assumes
// no part contains '|'. Rows are ordered by that text, so the date comes first and the order is
// the same on every run.
QList<DocKey> demoDocuments(TestDb& db)
{
    QList<DocKey> keys;
    const QStringList rows = db.column(QStringLiteral(
        "select data_doc::text || '|' || tip_doc || '|' || nr_doc from doc where tip_doc in ('FactCI', 'FactCE') order by 1"));
    for (const QString& r : rows) {
        const QStringList p = r.split('|');
        keys.append({p[0], p[1], p[2]});
    }
    return keys;
}

// Returns the stored function's XML as text. A server-side refusal comes back as the
// std::runtime_error that the refusal test catches.
QString generate(TestDb& db, const QString& date, const QString& tip, const QString& nr)
{
    // as the client calls it: untyped parameters, the date as text
    return db.scalar(QStringLiteral("SELECT o_gen_xml_efactura($1, $2, $3)"), {date, tip, nr});
}

// Looks the date up by number alone, so each demo number used in these tests must belong to a
// single document.
QString demoDate(TestDb& db, const QString& nr)
{
    return db.scalar(QStringLiteral("select data_doc::text from doc where nr_doc = $1"), {nr});
}

// Validates a document against the UBL 2.1 main schema for its root, Invoice or CreditNote, using
// xmllint. An empty result means the document is valid. A missing tool, an unwritable file or a
// timeout returns a message instead, so the test fails with the reason and is never skipped
// silently.
QString schemaErrors(const QString& xml, const QString& root, QTemporaryDir& dir, const QString& name)
{
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) return QStringLiteral("xmllint not found (Debian package libxml2-utils)");
    // The name becomes part of a file path inside the temporary directory. The demo test replaces
    // unsafe characters before calling.
    const QString path = dir.filePath(name + ".xml");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return "cannot write " + path;
    f.write(xml.toUtf8());
    f.close();
    QProcess p;
    // Output and error channels are merged so that xmllint's messages, whichever channel they go
    // to, come back through readAll.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("--schema"),
                      naxtest::dataDir() + "/anaf-samples/ubl-2.1-xsd/maindoc/UBL-" + root + "-2.1.xsd", path});
    if (!p.waitForFinished(60000)) return QStringLiteral("xmllint did not finish");
    // xmllint exits with 0 only when the document is valid. Any other code returns its full output
    // as the error text.
    return p.exitCode() == 0 ? QString() : QString::fromUtf8(p.readAll());
}

}  // namespace

// Every demo document: UBL 2.1 schema, the authority's rules, and the totals
// of the books.
TEST(EfacturaGen, DemoDocumentsMeetSchemaRulesAndBooks)
{
    // For every demo document, this test checks the generated XML against the schema, the rules
    // and the breakdown, and compares it to the booked totals.
    TestDb db;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QList<DocKey> docs = demoDocuments(db);
    // A floor on the number of documents, so an empty or shrunken demo set cannot pass by checking
    // nothing.
    ASSERT_GE(docs.size(), 12);
    for (const DocKey& k : docs) {
        // Every failure inside the loop names the document it belongs to.
        SCOPED_TRACE((k.tip + " " + k.nr + " " + k.data).toStdString());
        QString xml;
        ASSERT_NO_THROW(xml = generate(db, k.data, k.tip, k.nr));
        // The prolog is compared literally, so any change of quoting or encoding name in the
        // generator shows up here.
        ASSERT_TRUE(xml.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")));

        // tip_doc_fel decides the root: NOTA_CREDIT must produce a CreditNote and anything else an
        // Invoice. The root also picks the schema file used below.
        const QString fel = db.scalar(QStringLiteral("select tip_doc_fel from doc where data_doc = $1 and tip_doc = $2 and nr_doc = $3"),
                                      {k.data, k.tip, k.nr});
        const QString root = xpathValue(db, xml, QStringLiteral("local-name(/*)"));
        EXPECT_EQ(root, fel == "NOTA_CREDIT" ? QStringLiteral("CreditNote") : QStringLiteral("Invoice"));

        // Makes a file name out of the key, e.g. "FactCI" and "FC 12 3" give "FactCI_FC_12_3".
        const QString name = QString(k.tip + "_" + k.nr).replace(QRegularExpression("[^A-Za-z0-9_]"), "_");
        EXPECT_EQ(schemaErrors(xml, root, dir, name), QString());

        EXPECT_EQ(failedRules(db, xml), QStringList());
        // The streamed text names the rules behind a non-empty mismatch list.
        EXPECT_EQ(breakdownMismatches(db, xml), QString()) << "BR-S/Z/E/AE-08, BR-*-01";

        // what the books say, to the cent (a credit note is booked negative)
        const QString check = db.scalar(QStringLiteral(R"(
select concat_ws(' ',
  case when abs(val_mon) <> ($4)::numeric then 'total ' || val_mon || ' <> ' || $4 end,
  case when abs(val_mon_tva) <> ($5)::numeric then 'vat ' || val_mon_tva || ' <> ' || $5 end,
  case when moneda <> $6 then 'currency' end,
  case when moneda <> 'RON' and round(abs(val_mon_tva) * curs_valutar, 2) <> nullif($7, '')::numeric then 'vat in RON ' || $7 end)
  from doc where data_doc = $1 and tip_doc = $2 and nr_doc = $3)"),
            {k.data, k.tip, k.nr, xpathValue(db, xml, LMT "/cbc:TaxInclusiveAmount"), xpathValue(db, xml, TTDOC "/cbc:TaxAmount"),
             xpathValue(db, xml, "/*/cbc:DocumentCurrencyCode"),
             xpathValue(db, xml, "/*/cac:TaxTotal/cbc:TaxAmount[@currencyID = 'RON' and /*/cbc:DocumentCurrencyCode != 'RON']")});
        // The query above returns one clause per disagreement, and concat_ws drops the NULL of
        // each CASE that holds, so empty means the books agree. abs() absorbs the negative booking
        // of credit notes. The RON VAT is compared only for foreign currency, as round(|VAT| ×
        // rate, 2); for example, a VAT of 100.00 EUR at 4.9750 must appear as 497.50 in the RON
        // TaxTotal.
        EXPECT_EQ(check, QString());
        EXPECT_EQ(xpathValue(db, xml, "/*/cbc:ID"), k.nr);
        EXPECT_EQ(xpathValue(db, xml, "/*/cbc:IssueDate"), k.data);
        // One XML line is expected per stored doc_poz row. count() returns text such as "3", which
        // matches the server's count text.
        EXPECT_EQ(xpathValue(db, xml, "count(" LINES ")"),
                  db.scalar("select count(*) from doc_poz where data_doc = $1 and tip_doc = $2 and nr_doc = $3", {k.data, k.tip, k.nr}));
    }
}

// The rule checks above are not vacuous: each fault is caught by its rule.
TEST(EfacturaGen, RuleChecksCatchFaults)
{
    // This test mutates one generated invoice in several ways and checks that exactly the intended
    // rules catch each change.
    TestDb db;
    const QString xml = generate(db, demoDate(db, "1002"), "FactCI", "1002");
    // The unchanged document must pass every rule, so each list below is caused by its mutation
    // alone.
    ASSERT_EQ(failedRules(db, xml), QStringList());
    // A literal text replacement and the rule ids it must trip, written in kRules order.
    struct Case {
        const char* from;
        const char* to;
        QStringList failed;
    };
    // Each "from" text must occur verbatim in the generated XML, so the generator's exact number
    // format and tag adjacency are part of this test. A TaxInclusiveAmount one cent up breaks both
    // BR-CO-15 and BR-CO-16. A subtotal TaxAmount 0.10 up breaks BR-CO-14 (the total no longer
    // equals the sum of subtotals) and BR-CO-17 (it drifts from round(base × rate)/100 by more
    // than 0.001). An ID without a digit survives translate() unchanged and fails BR-RO-010.
    const Case cases[] = {
        {"CIUS-RO:1.0.1", "CIUS-RO:1.0.0", {"BR-RO-001"}},
        {"<cbc:CityName>SECTOR1</cbc:CityName>", "<cbc:CityName>Bucuresti</cbc:CityName>", {"BR-RO-100/101/202"}},
        {"<cbc:CountrySubentity>RO-CJ</cbc:CountrySubentity>", "<cbc:CountrySubentity>CJ</cbc:CountrySubentity>", {"BR-RO-110/111/212"}},
        {"<cbc:TaxInclusiveAmount currencyID=\"RON\">1452.00</cbc:TaxInclusiveAmount>",
         "<cbc:TaxInclusiveAmount currencyID=\"RON\">1452.01</cbc:TaxInclusiveAmount>", {"BR-CO-15", "BR-CO-16"}},
        {"<cbc:TaxAmount currencyID=\"RON\">252.00</cbc:TaxAmount><cac:TaxCategory>",
         "<cbc:TaxAmount currencyID=\"RON\">252.10</cbc:TaxAmount><cac:TaxCategory>", {"BR-CO-14", "BR-CO-17"}},
        {"<cbc:PriceAmount currencyID=\"RON\">150</cbc:PriceAmount>", "<cbc:PriceAmount currencyID=\"RON\">-150</cbc:PriceAmount>", {"BR-27"}},
        {"<cbc:ID>1002</cbc:ID>", "<cbc:ID>FC-A</cbc:ID>", {"BR-RO-010"}},
        {"<cbc:CompanyID>RO12345674</cbc:CompanyID>", "<cbc:CompanyID>12345674</cbc:CompanyID>", {"BR-CO-09"}},
        {"unitCode=\"HUR\"", "unitCode=\"ORA\"", {"BR-CL-23"}},
    };
    for (const Case& c : cases) {
        QString bad = xml;
        bad.replace(QString::fromUtf8(c.from), QString::fromUtf8(c.to));
        // Guards against a replacement that matches nothing, which would otherwise pass as "no
        // rule failed".
        ASSERT_TRUE(bad != xml) << c.from;
        // The whole list is compared, so a mutation must trip its rules and no others.
        EXPECT_EQ(failedRules(db, bad), c.failed) << c.from;
    }
    // lines that do not match their breakdown
    QString bad = xml;
    // The trailing <cac:Item> ties the match to a line's amount rather than the
    // LegalMonetaryTotal's. One line is now a cent off its breakdown.
    bad.replace("<cbc:LineExtensionAmount currencyID=\"RON\">1200.00</cbc:LineExtensionAmount><cac:Item>",
                "<cbc:LineExtensionAmount currencyID=\"RON\">1200.01</cbc:LineExtensionAmount><cac:Item>");
    ASSERT_TRUE(bad != xml);
    EXPECT_NE(breakdownMismatches(db, bad), QString());
}

// The branches the demo documents are there for.
TEST(EfacturaGen, PartiesReferencesAndClassification)
{
    // This test generates selected demo documents and checks single values by XPath, each case
    // covering one branch of the generator.
    TestDb db;
    struct Case {
        const char* nr;
        const char* xpath;
        const char* expected;
    };
    // Each case is a document number, an XPath evaluated with string(), and its exact expected
    // text.
    const Case cases[] = {
        // Bucharest buyer: county RO-B, sector as city; VAT payer with RO prefix
        {"1002", BUYER "/cac:PostalAddress/cbc:CountrySubentity", "RO-B"},
        {"1002", BUYER "/cac:PostalAddress/cbc:CityName", "SECTOR1"},
        {"1002", BUYER "/cac:PartyTaxScheme/cbc:CompanyID", "RO18590117"},
        {"1002", SELLER "/cac:PartyTaxScheme/cbc:CompanyID", "RO12345674"},
        {"1002", SELLER "/cac:PostalAddress/cbc:CountrySubentity", "RO-CJ"},
        // three rates, one breakdown each
        {"1001", "count(" TTDOC "/cac:TaxSubtotal)", "3"},
        {"1001", "/*/cac:InvoiceLine[2]/cac:Item/cac:CommodityClassification/cbc:ItemClassificationCode[@listID = 'TSP']", "08055010"},
        // discount line: positive price, negative quantity
        {"1003", "/*/cac:InvoiceLine[3]/cbc:InvoicedQuantity", "-1"},
        {"1003", "/*/cac:InvoiceLine[3]/cac:Price/cbc:PriceAmount", "20"},
        // exempt and zero-rated next to standard
        {"1004", "/*/cac:TaxTotal/cac:TaxSubtotal[cac:TaxCategory/cbc:ID = 'E']/cac:TaxCategory/cbc:TaxExemptionReasonCode", "VATEX-EU-132-1I"},
        {"1004", "count(/*/cac:TaxTotal/cac:TaxSubtotal[cac:TaxCategory/cbc:ID = 'Z'])", "1"},
        // natural person without and with a personal numeric code
        {"1008", BUYER "/cac:PartyLegalEntity/cbc:CompanyID", "0000000000000"},
        {"1008", "count(" BUYER "/cac:PartyTaxScheme)", "0"},
        {"FC 12 3", BUYER "/cac:PartyLegalEntity/cbc:CompanyID", "2850615040030"},
        // public institution: legal id only, references, contact, delivery, client's CPV code
        {"1009", BUYER "/cac:PartyLegalEntity/cbc:CompanyID", "4305857"},
        {"1009", "count(" BUYER "/cac:PartyTaxScheme)", "0"},
        {"1009", "/*/cbc:BuyerReference", "PRIM-2026-15"},
        {"1009", "/*/cac:OrderReference/cbc:ID", "CMD 118"},
        {"1009", "/*/cac:ContractDocumentReference/cbc:ID", "CTR 45/2026"},
        {"1009", "/*/cac:DespatchDocumentReference/cbc:ID", "AVZ 77"},
        {"1009", "/*/cac:PaymentTerms/cbc:Note", "Plata in 30 de zile de la receptie"},
        {"1009", BUYER "/cac:Contact/cbc:ElectronicMail", "achizitii@primaria-demo.ro"},
        {"1009", "/*/cac:Delivery/cac:DeliveryLocation/cac:Address/cbc:CountrySubentity", "RO-IF"},
        {"1009", "/*/cac:InvoiceLine[1]/cac:Item/cac:CommodityClassification/cbc:ItemClassificationCode[@listID = 'STI']", "30192000-1"},
        // credit note of 1002: positive amounts, reference to the invoice
        {"1010", "/*/cbc:CreditNoteTypeCode", "381"},
        {"1010", "/*/cac:CreditNoteLine[1]/cbc:CreditedQuantity", "2"},
        {"1010", "/*/cac:BillingReference/cac:InvoiceDocumentReference/cbc:ID", "1002"},
        {"1010", LMT "/cbc:PayableAmount", "363.00"},
        // reverse charge in EUR to an EU buyer
        {"2001", "/*/cbc:TaxCurrencyCode", "RON"},
        {"2001", BUYER "/cac:PartyTaxScheme/cbc:CompanyID", "DE123456789"},
        {"2001", BUYER "/cac:PostalAddress/cac:Country/cbc:IdentificationCode", "DE"},
        {"2001", TTDOC "/cac:TaxSubtotal/cac:TaxCategory/cbc:TaxExemptionReasonCode", "VATEX-EU-AE"},
        {"2001", "/*/cac:InvoiceLine[1]/cbc:InvoicedQuantity/@unitCode", "HUR"},
    };
    // A cache keyed by number, so each document is generated once however many cases read it.
    QHash<QString, QString> xmls;
    for (const Case& c : cases) {
        const QString nr = QString::fromUtf8(c.nr);
        if (!xmls.contains(nr)) {
            // The document type is looked up, so cases need not know which type each demo number
            // has.
            const QString tip = db.scalar("select tip_doc from doc where nr_doc = $1", {nr});
            xmls[nr] = generate(db, demoDate(db, nr), tip, nr);
        }
        EXPECT_EQ(xpathValue(db, xmls[nr], QString::fromUtf8(c.xpath)), QString::fromUtf8(c.expected)) << c.nr << " " << c.xpath;
    }
}

// A document the authority would refuse raises a clear message instead.
TEST(EfacturaGen, RefusesDocumentsTheRulesCannotAccept)
{
    // This test applies one data change per case that the generator must refuse, and checks part
    // of the refusal message.
    struct Case {
        const char* name;
        const char* change;  // $1 = date of 1002
        const char* message;
    };
    const Case cases[] = {
        {"no partner", "update doc set partener = null where nr_doc = '1002' and data_doc = $1", "nu are partener"},
        {"no lines", "delete from doc_poz where nr_doc = '1002' and data_doc = $1", "nu are linii"},
        {"company without fiscal code", "update partener set cod_cci = null where partener = 'CLIENT RO SRL'",
         "nu are codul fiscal"},
        {"county not ISO", "update partener set adr_cod_iso_judet = 'Ardeal' where partener = 'CLIENT RO SRL'",
         "ISO 3166-2:RO"},
        {"Bucharest without sector", "update partener set adr_localitate = 'Bucuresti' where partener = 'CLIENT RO SRL'",
         "SECTOR1..SECTOR6"},
        {"no street", "update partener set adr_strada = null, adr_nr_strada = null where partener = 'CLIENT RO SRL'",
         "lipseste strada"},
        {"currency without rate", "update doc set moneda = 'EUR', curs_valutar = null where nr_doc = '1002' and data_doc = $1",
         "cursul valutar"},
        {"item name over 100", "update articol set articol = repeat('Servicii consultanta IT ', 5) where articol = 'Servicii consultanta IT'",
         "mai mult de 100"},
        {"risk article without NC", "update articol set cod_nc = null, risc_evaziune_fiscala = true where articol = 'Servicii consultanta IT'",
         "nu are codul NC"},
        {"total differs from the books", "update doc set val_mon = val_mon + 0.01 where nr_doc = '1002' and data_doc = $1", "difera"},
        {"standard rate 0", "update doc_poz set cota_tva = 0 where nr_doc = '1002' and data_doc = $1", "categoria S"},
        {"not subject to VAT next to standard", "insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, cant, pret, cota_tva, cod_categorie_tva) "
         "select data_doc, tip_doc, nr_doc, 2, articol, 1, 10, 0, 'O' from doc_poz where nr_doc = '1002' and data_doc = $1", "categoria O"},
        {"number without digit", "update doc set nr_doc = 'FC-A' where nr_doc = '1002' and data_doc = $1", "cel putin o cifra"},
    };
    // Each case gets its own TestDb, so changes do not add up from one case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb db;
        const QString date = demoDate(db, "1002");
        const QString change = QString::fromUtf8(c.change);
        // Only changes to doc or doc_poz rows need the date. Changes to partener or articol rows
        // are run without parameters.
        if (change.contains("$1"))
            db.exec(change, {date});
        else
            db.exec(change);
        // The "number without digit" case renames 1002 to FC-A. The filtered max is NULL when no
        // FC-A row exists, and coalesce then falls back to 1002.
        const QString nr = db.scalar("select coalesce(max(nr_doc) filter (where nr_doc = 'FC-A'), '1002') from doc");
        // Generation must throw. Reaching ADD_FAILURE means the document was accepted.
        try {
            generate(db, date, "FactCI", nr);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromUtf8(c.message))) << e.what();
        }
    }
    // and an unknown document
    TestDb db;
    // Generating for a key that matches no document also throws.
    EXPECT_THROW(generate(db, "2001-01-01", "FactCI", "1"), std::runtime_error);
}

// Every reference the detail editor keeps, in the order each schema wants.
TEST(EfacturaGen, AllReferencesInSchemaOrder)
{
    // This test fills every reference field on three documents and checks that each result still
    // passes the schema (which fixes element order) and the rules.
    TestDb db;
    // Creates doc_efact rows for 1002 and 2001 and keeps any existing ones. The update below also
    // reaches 1010, whose row must therefore already exist for the checks to hold.
    db.exec("insert into doc_efact (data_doc, tip_doc, nr_doc) select data_doc, tip_doc, nr_doc from doc "
            "where nr_doc in ('1002', '2001') on conflict do nothing");
    // BT-13 is left NULL while BT-14 is set. UBL still requires cbc:ID inside OrderReference, and
    // the test below expects NA there.
    db.exec("update doc_efact set ref_cumparator_bt10 = 'B10', ref_proiect_bt11 = 'P11', ref_contract_bt12 = 'C12', ref_comanda_bt13 = null, "
            "ref_disp_vanz_bt14 = 'S14', ref_aviz_receptie_bt15 = 'R15', ref_aviz_exped_bt16 = 'D16', ref_cerere_of_lot_bt17 = 'T17', "
            "ref_id_obiect_facturat_bt18 = 'ID18', ref_contabila_cumparator_bt19 = 'AC19', termeni_de_plata_bt20 = 'T20', "
            "cump_punct_contact_bt56 = 'C56', cump_tel_contact_bt57 = '0722 000 000', cump_email_contact_bt58 = 'a@b.ro' "
            "where nr_doc in ('1002', '1010', '2001')");
    QTemporaryDir dir;
    for (const char* nr : {"1002", "1010", "2001"}) {
        SCOPED_TRACE(nr);
        const QString tip = db.scalar("select tip_doc from doc where nr_doc = $1", {nr});
        const QString xml = generate(db, demoDate(db, nr), tip, nr);
        const QString root = xpathValue(db, xml, "local-name(/*)");
        // The root is read from the XML, so the credit note is validated against the CreditNote
        // schema.
        EXPECT_EQ(schemaErrors(xml, root, dir, nr), QString());
        EXPECT_EQ(failedRules(db, xml), QStringList());
        EXPECT_EQ(xpathValue(db, xml, "/*/cac:OrderReference/cbc:ID"), "NA");  // only the sales order is known
        // BT-11 is written as ProjectReference in an invoice and as an AdditionalDocumentReference
        // with code 50 in a credit note. Counting both forms gives 1 for either root.
        EXPECT_EQ(xpathValue(db, xml, "count(/*/cac:ProjectReference | /*/cac:AdditionalDocumentReference[cbc:DocumentTypeCode = '50'])"), "1");
        // BT-18 is expected as an AdditionalDocumentReference with type code 130.
        EXPECT_EQ(xpathValue(db, xml, "/*/cac:AdditionalDocumentReference[cbc:DocumentTypeCode = '130']/cbc:ID"), "ID18");
    }
}

// Outside the scope of VAT: no rate, no VAT identifiers, exemption code.
TEST(EfacturaGen, NotSubjectToVat)
{
    // This test turns a demo invoice into one outside the scope of VAT and checks the generated
    // XML.
    TestDb db;
    const QString date = demoDate(db, "1007");
    // Every line of 1007 becomes category O at rate 0.
    db.exec("update doc_poz set cota_tva = 0, cod_categorie_tva = 'O' where nr_doc = '1007' and data_doc = $1", {date});
    // The header totals are lowered to match the lines. The generator refuses a total that differs
    // from the books.
    db.exec("update doc set val_mon = val_mon - val_mon_tva, val_mon_tva = 0 where nr_doc = '1007' and data_doc = $1", {date});
    const QString xml = generate(db, date, "FactCI", "1007");
    QTemporaryDir dir;
    EXPECT_EQ(schemaErrors(xml, "Invoice", dir, "o"), QString());
    EXPECT_EQ(failedRules(db, xml), QStringList());
    EXPECT_EQ(breakdownMismatches(db, xml), QString());
    EXPECT_EQ(xpathValue(db, xml, TTDOC "/cac:TaxSubtotal/cac:TaxCategory/cbc:TaxExemptionReasonCode"), "VATEX-EU-O");
    // Both BR-RO-065 (seller CompanyID present) and BR-O-02 (no VAT PartyTaxScheme) hold. The
    // seller's id is therefore written unprefixed under a tax scheme other than VAT.
    EXPECT_EQ(xpathValue(db, xml, SELLER "/cac:PartyTaxScheme/cbc:CompanyID"), "12345674");
}

TEST(EfacturaGen, CountyAndSectorWrittenFreelyAreCoded)
{
    // This test stores county and sector as free text and checks that the generator writes the
    // coded forms.
    TestDb db;
    // A sector written inside the city name and a county code in lower case must come out as
    // SECTOR3 and RO-B.
    db.exec("update partener set adr_localitate = 'Bucuresti Sectorul 3', adr_cod_iso_judet = 'b' where partener = 'CLIENT RO SRL'");
    // A county written as a name with diacritics must come out as RO-MS.
    db.exec("update eu set adr_cod_iso_judet = 'Mureș'");
    const QString xml = generate(db, demoDate(db, "1002"), "FactCI", "1002");
    EXPECT_EQ(xpathValue(db, xml, BUYER "/cac:PostalAddress/cbc:CityName"), "SECTOR3");
    EXPECT_EQ(xpathValue(db, xml, BUYER "/cac:PostalAddress/cbc:CountrySubentity"), "RO-B");
    EXPECT_EQ(xpathValue(db, xml, SELLER "/cac:PostalAddress/cbc:CountrySubentity"), "RO-MS");
}

TEST(EfacturaRead, AuthorityExampleAndBrokenInput)
{
    // This test reads the authority's example, and broken variants of it, with the XML reader
    // functions.
    TestDb db;
    const QString ex = exampleInvoice();
    // Guards that the sample still has Windows line ends, so the reader is tested on them.
    ASSERT_TRUE(ex.contains("\r\n"));
    // concat_ws skips NULLs, so a successful read, whose err_xml is NULL, gives a text that starts
    // directly with the date.
    const QString sql = QStringLiteral(
        "select concat_ws('|', err_xml, data_doc_xml, tip_doc_xml, nr_doc_xml, partener_xml, partener_cump_xml,"
        " type_code_doc_xml, val_cu_tva_mon_xml, val_rotunjire_plata_xml) from o_e_fact_read_xml($1)");
    // The last field is the payment rounding, read as 0 when the sample has none.
    const QString good = "2022-05-31|Invoice|6422451356|Seller SRL|Buyer SRL|380|41340576.71|0";
    EXPECT_EQ(db.scalar(sql, {ex}), good);
    // A leading byte-order mark must not change the result of either reader.
    EXPECT_EQ(db.scalar(sql, {QChar(0xFEFF) + ex}), good);  // byte-order mark
    // o_e_fact_antet_xml returns only the header fields checked here.
    EXPECT_EQ(db.scalar("select concat_ws('|', err_xml, tip_doc_xml, type_code_doc_xml) from o_e_fact_antet_xml($1)", {QChar(0xFEFF) + ex}),
              "Invoice|380");

    struct Bad {
        QString xml;
        const char* err;
    };
    // Cut text, an empty QString, a well-formed file that is not an invoice, and an invoice with
    // no number or date. Each is checked for part of its error.
    const Bad bad[] = {
        {ex.left(ex.size() / 2), "XML invalid"},
        {QString(), "lipseste"},
        {readShared("efactura-rasp/rasp_request.xml"), "nu este factura"},
        {"<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"/>", "numarul sau data"},
    };
    for (const Bad& b : bad) {
        // err_xml is concatenated without coalesce, so a NULL error makes the whole text NULL and
        // the check fails. The result ends in '|' only when neither a number nor a total was
        // returned.
        const QString e = db.scalar("select err_xml || '|' || coalesce(nr_doc_xml, '') || coalesce(val_cu_tva_mon_xml::text, '') "
                                    "from o_e_fact_read_xml($1)", {b.xml});
        EXPECT_TRUE(e.contains(b.err) && e.endsWith('|')) << e.toStdString();
    }
    // The first 500 characters are not a complete document, so the header reader must report an
    // error.
    EXPECT_FALSE(db.scalar("select err_xml from o_e_fact_antet_xml($1)", {ex.left(500)}).isEmpty());

    // a credit note is read negative, like the books keep it
    const QString cn = generate(db, demoDate(db, "1010"), "FactCI", "1010");
    // The credit note's payable amount of 363.00 is read back as -363.00.
    EXPECT_EQ(db.scalar("select tip_doc_xml || ' ' || type_code_doc_xml || ' ' || val_cu_tva_mon_xml from o_e_fact_read_xml($1)", {cn}),
              "CreditNote 381 -363.00");
    EXPECT_EQ(db.scalar("select tip_doc_xml from o_e_fact_antet_xml($1)", {cn}), "CreditNote");
}

// A value the stored message cannot hold (numeric(15,2), the index on the
// number) is read as NULL with the reason; the update over all messages then
// goes through and fills the others.
TEST(EfacturaRead, ValuesTooBigForTheirColumnsAreNullWithTheReason)
{
    // This test feeds the reader values too large for their columns and then runs the bulk update
    // over all stored messages.
    TestDb db;
    const QString ex = exampleInvoice();
    // Copies the sample, then replaces only its TaxInclusiveAmount value.
    const auto withTotal = [&](const QString& total) {
        return QString(ex).replace("41340576.71</cbc:TaxInclusiveAmount>", total + "</cbc:TaxInclusiveAmount>");
    };
    // A fixed-seed linear congruential sequence picks each letter from bits 16 and up, modulo 26.
    // Every run gets the same 3000 upper-case letters, with no long repeats for the index to
    // shrink.
    QString longId;
    quint32 seed = 12345;
    for (int i = 0; i < 3000; ++i) {  // no repeats: the index cannot compress it
        seed = seed * 1103515245u + 12345u;
        longId += QChar(u'A' + (seed >> 16) % 26);
    }
    struct Case {
        QString id, xml, nr, total, err;
    };
    // 9999999999999.99 is the largest value numeric(15,2) keeps, 13 digits before the point. With
    // .995 it would round to 10000000000000.00, which does not fit. The 30-digit value fails the
    // same way. The 3000-character id returns no number but keeps the total.
    const Case cases[] = {
        {"1", withTotal("9999999999999.99"), "6422451356", "9999999999999.99", ""},
        {"2", withTotal("9999999999999.995"), "6422451356", "-", "Totalul facturii 9999999999999.995 este prea mare"},
        {"3", withTotal("123456789012345678901234567890"), "6422451356", "-", "Totalul facturii"},
        {"4", QString(ex).replace("<cbc:ID>6422451356</cbc:ID>", "<cbc:ID>" + longId + "</cbc:ID>"), "-",
         "41340576.71", "Numarul facturii este prea lung (3000 caractere)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(db.scalar("select coalesce(nr_doc_xml, '-') || '|' || coalesce(val_cu_tva_mon_xml::text, '-') "
                            "from o_e_fact_read_xml($1)", {c.xml}),
                  c.nr + "|" + c.total);
        const QString err = db.scalar("select coalesce(err_xml, '') from o_e_fact_read_xml($1)", {c.xml});
        // An empty expected error means none may be set; otherwise the error must start with the
        // given text.
        EXPECT_TRUE(c.err.isEmpty() ? err.isEmpty() : err.startsWith(c.err)) << err.toStdString();
        // Each case is also stored as a received message so the bulk update below meets all four
        // together.
        db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip, msg_factura_xml) "
                "values ('201902010900', $1, 'FACTURA PRIMITA', $2)", {c.id, c.xml});
    }
    // One UPDATE over all four rows. It completes only because an oversized value reads as NULL
    // instead of raising; a single cast error would abort the whole statement.
    db.exec("update anaf_e_fact_msg_toate set (data_doc_xml, nr_doc_xml, type_code_doc_xml, partener_xml, "
            "val_cu_tva_mon_xml) = (select r.data_doc_xml, r.nr_doc_xml, r.type_code_doc_xml, r.partener_xml, "
            "r.val_cu_tva_mon_xml from o_e_fact_read_xml(anaf_e_fact_msg_toate.msg_factura_xml) r) "
            "where msg_data_creare = '201902010900'");
    // The type code is filled on every row, including those whose number or total read as NULL.
    EXPECT_EQ(db.column("select msg_id || ':' || coalesce(nr_doc_xml, '-') || ':' || coalesce(val_cu_tva_mon_xml::text, '-') "
                        "|| ':' || type_code_doc_xml from anaf_e_fact_msg_toate where msg_data_creare = '201902010900' "
                        "order by msg_id"),
              QStringList({"1:6422451356:9999999999999.99:380", "2:6422451356:-:380", "3:6422451356:-:380",
                           "4:-:41340576.71:380"}));
}

// The shared statements that use these functions run against the schema.
TEST(EfacturaSpv, SharedStatementsRun)
{
    // This test runs the SQL that the client shares against this schema, including a message with
    // NULL XML and one with broken text.
    TestDb db;
    const QString ex = exampleInvoice();
    db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip, msg_factura_xml) values "
            "('201901010900', '1', 'FACTURA TRIMISA', $1), ('201901010901', '2', 'FACTURA PRIMITA', $2),"
            " ('201901010902', '3', 'FACTURA TRIMISA', null), ('201901010903', '4', 'FACTURA TRIMISA', 'broken <')",
            {ex, QChar(0xFEFF) + ex});
    db.exec("insert into anaf_e_fact_furn_msg (msg_data_creare, msg_id, msg_tip, msg_xml) values ('201901010901', '2', 'FACTURA PRIMITA', $1)",
            {ex});
    // dsAnafEFactFurnMsg
    EXPECT_EQ(db.scalar("select count(*) from (select (o_e_fact_read_xml(msg_xml)).err_xml, (o_e_fact_read_xml(msg_xml)).data_doc_xml, "
                        "(o_e_fact_read_xml(msg_xml)).tip_doc_xml, (o_e_fact_read_xml(msg_xml)).nr_doc_xml, (o_e_fact_read_xml(msg_xml)).partener_xml, "
                        "cast(to_timestamp(anaf_e_fact_furn_msg.msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time zone) as msg_data_creare_d, * "
                        "from anaf_e_fact_furn_msg where cast(cast(to_timestamp(msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time zone) as date) "
                        "between $1 and $2 order by msg_data_creare desc) s",
                        {"2019-01-01", "2019-01-31"}),
              "1");
    // the SPV post-processing: one statement over every message, broken ones included
    db.exec("update anaf_e_fact_msg_toate set data_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).data_doc_xml, nr_doc_xml = "
            "(o_e_fact_read_xml(msg_factura_xml)).nr_doc_xml, type_code_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).type_code_doc_xml "
            "where msg_tip in ('FACTURA TRIMISA', 'FACTURA PRIMITA') and type_code_doc_xml is null and msg_factura_xml is not null");
    // For a received invoice partener_xml takes the seller's name, and for a sent one it takes the
    // buyer's. The result rows below show this.
    db.exec("update anaf_e_fact_msg_toate set partener_xml = case when msg_tip = 'FACTURA PRIMITA' then "
            "(o_e_fact_read_xml(anaf_e_fact_msg_toate.msg_factura_xml)).partener_xml when msg_tip = 'FACTURA TRIMISA' then "
            "(o_e_fact_read_xml(anaf_e_fact_msg_toate.msg_factura_xml)).partener_cump_xml end, val_cu_tva_mon_xml = "
            "(o_e_fact_read_xml(msg_factura_xml)).val_cu_tva_mon_xml, val_rotunjire_plata_xml = (o_e_fact_read_xml(msg_factura_xml)).val_rotunjire_plata_xml "
            "where msg_tip in ('FACTURA TRIMISA', 'FACTURA PRIMITA') and partener_xml is null and msg_factura_xml is not null");
    // This pass picks up sent messages still without a date, including the one with NULL XML. The
    // NULL and broken rows must come through it untouched.
    db.exec("update anaf_e_fact_msg_toate set data_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).data_doc_xml, nr_doc_xml = "
            "(o_e_fact_read_xml(msg_factura_xml)).nr_doc_xml, type_code_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).type_code_doc_xml "
            "where msg_tip = 'FACTURA TRIMISA' and data_doc_xml is null");
    // The sent sample yields its buyer and the received one its seller. The NULL-XML and broken
    // rows keep no number or partner, and no statement was aborted.
    EXPECT_EQ(db.column("select msg_id || ':' || coalesce(nr_doc_xml, '-') || ':' || coalesce(partener_xml, '-') from anaf_e_fact_msg_toate "
                        "where msg_data_creare like '20190101%' order by msg_id"),
              QStringList({"1:6422451356:Buyer SRL", "2:6422451356:Seller SRL", "3:-:-", "4:-:-"}));
    // client-import detail
    EXPECT_EQ(db.scalar("select tip_doc_xml from (select msg_factura_xml, msg_data_creare, msg_id, (o_e_fact_antet_xml(msg_factura_xml)).tip_doc_xml, "
                        "err_ins_nax, data_ins_nax from anaf_e_fact_msg_toate where msg_data_creare = $1 and msg_id = $2) s",
                        {"201901010900", "1"}),
              "Invoice");
    // the stored-function calls, as the data module sends them
    EXPECT_FALSE(db.scalar("SELECT o_gen_xml_efactura($1, $2, $3)", {demoDate(db, "1001"), "FactCI", "1001"}).isEmpty());
    EXPECT_FALSE(db.scalar("SELECT o_gen_xml_efact_trimite_mesaj($1, $2)", {"5001000002", "Factura a fost receptionata"}).isEmpty());
    // Links demo document 1009 to the upload index carried by the answer attached below.
    db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, index_incarcare, stare) values ($1, 'FactCI', '1009', '5009000007', 'ok')",
            {demoDate(db, "1009")});
    // The last argument is a bytea value in PostgreSQL's hex input form.
    db.exec("SELECT * FROM o_anaf_e_fact_msg_ins($1, $2, $3, $4, $5, $6, $7, $8)",
            {"3009000007", "5009000007", "<x/>", "Factura cu id_incarcare=5009000007", "FACTURA TRIMISA", "<sig/>", "202612011000", "\\x504b0304"});
    db.exec("SELECT * FROM o_import_xml_efactura_client($1, $2, $3)", {"NAX", "201901010900", "1"});
}

TEST(EfacturaSpv, ReplyMessage)
{
    TestDb db;
    // The reply is checked byte for byte: standalone prolog, namespace, and both values as
    // attributes.
    EXPECT_EQ(db.scalar("SELECT o_gen_xml_efact_trimite_mesaj($1, $2)", {"191823", "mesaj de test, standard RASP"}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<header xmlns=\"mfp:anaf:dgti:spv:reqMesaj:v1\" index_incarcare=\"191823\" message=\"mesaj de test, standard RASP\"/>");
    // markup and line ends survive a parser
    const QString xml = db.scalar("SELECT o_gen_xml_efact_trimite_mesaj($1, $2)", {"191823", "Pret \"gresit\" & <cant>\r\nlinia 2"});
    // Parsing the reply back must return the message exactly. Quotes, the ampersand and angle
    // brackets have to be escaped. CR and LF must be written as character references, because XML
    // attribute normalization turns literal line breaks into spaces.
    EXPECT_EQ(db.scalar("select m from xmltable('/*' passing xmlparse(document $1) columns m text path '@message')", {xml}),
              "Pret \"gresit\" & <cant>\r\nlinia 2");
    // An empty index, a blank message and an index with a non-digit are all refused.
    EXPECT_THROW(db.scalar("SELECT o_gen_xml_efact_trimite_mesaj($1, $2)", {"", "x"}), std::runtime_error);
    EXPECT_THROW(db.scalar("SELECT o_gen_xml_efact_trimite_mesaj($1, $2)", {"191823", "  "}), std::runtime_error);
    EXPECT_THROW(db.scalar("SELECT o_gen_xml_efact_trimite_mesaj($1, $2)", {"19x", "x"}), std::runtime_error);
}

TEST(EfacturaSpv, MessageAttachedOnceToItsDocument)
{
    // This test attaches the same answer twice and an answer with an unknown upload index once.
    TestDb db;
    const QString date = demoDate(db, "1008");
    // The upload index in this row is what the answer below is matched on.
    db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, index_incarcare, stare) values ($1, 'FactCI', '1008', '5009000004', null)", {date});
    const QString call = "SELECT * FROM o_anaf_e_fact_msg_ins($1, $2, $3, $4, $5, $6, $7, $8)";
    const QStringList p = {"3009000004", "5009000004", "<x/>", "det", "FACTURA TRIMISA", "<sig/>", "202612011000", "\\x504b0304"};
    // The result is the number of documents the answer was attached to: 1 the first time, 0 for
    // the identical second call.
    EXPECT_EQ(db.scalar(call, p), "1");
    EXPECT_EQ(db.scalar(call, p), "0");
    // An upload index with no document attaches nothing. This call also passes a NULL zip.
    EXPECT_EQ(db.scalar(call, {"3009000005", "5999999999", "<x/>", "det", "ERORI FACTURA", "", "202612011001", QString()}), "0");
    // Only the first attachment exists, with its zip stored as given.
    EXPECT_EQ(db.scalar("select string_agg(nr_doc || ' ' || mesaj_tip || ' ' || encode(mesaj_zip, 'hex'), ';') from anaf_e_fact_msg where id_mesaj like '300900000%'"),
              "1008 FACTURA TRIMISA 504b0304");
}

// Two sessions attach the same answers at the same moment (two operators'
// retrievals, or a retrieval and a single download): the second waits for
// the first, then adds nothing and raises nothing; an answer without a
// creation time is attached once as well, to each of its documents.
TEST(EfacturaSpv, AnswerAttachedByTwoSessionsAtOnceIsAttachedOnce)
{
    // This test runs the same attach call on two sessions at once and checks that the answer is
    // stored once per document.
    TestDb db;
    // Both documents get the same upload index, so one answer attaches to two documents and the
    // first call returns 2.
    for (const QString nr : {"1008", "1009"})
        db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, index_incarcare) values ($1, 'FactCI', $2, "
                "'5009000007') on conflict (data_doc, tip_doc, nr_doc) do update set index_incarcare = "
                "excluded.index_incarcare",
                {demoDate(db, nr), nr});
    const QString call = "SELECT * FROM o_anaf_e_fact_msg_ins($1, $2, $3, $4, $5, $6, $7, $8)";
    // The second session connects with libpq to the same database as user nax. The byte arrays
    // keep the strings alive while libpq reads them.
    const QByteArray host = naxtest::pgHost().toUtf8(), port = QByteArray::number(naxtest::pgPort()),
                     name = db.name().toUtf8(), password = naxtest::dbPassword().toUtf8();
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {host.constData(), port.constData(), name.constData(), "nax", password.constData(), nullptr};
    // Closes the second connection on every way out of the test, including failed assertions.
    struct Conn {
        PGconn* c;
        ~Conn() { PQfinish(c); }
    } other{PQconnectdbParams(keys, vals, 0)};
    ASSERT_EQ(PQstatus(other.c), CONNECTION_OK) << PQerrorMessage(other.c);

    // Two rounds: one with a creation time, and one with a null QString that goes to the server as
    // SQL NULL.
    for (const QString dataCreare : {QString("202612011000"), QString()}) {
        SCOPED_TRACE(dataCreare.isNull() ? "no creation time" : "with a creation time");
        const QStringList p = {"3009000007", "5009000007", "<x/>", "det", "FACTURA TRIMISA", "<sig/>", dataCreare,
                               "\\x504b0304"};
        // The explicit transaction keeps the first session's new rows uncommitted while the second
        // call runs.
        db.exec("begin");
        EXPECT_EQ(db.scalar(call, p), "2");
        // the same call on the other session, while the first holds its rows uncommitted
        std::vector<QByteArray> bytes;
        std::vector<const char*> values;
        // All buffers are stored before any pointer is taken, so the pointers do not depend on
        // what vector growth does to the QByteArrays.
        for (const QString& v : p) bytes.push_back(v.toUtf8());
        for (int i = 0; i < p.size(); ++i) values.push_back(p[i].isNull() ? nullptr : bytes[size_t(i)].constData());
        // PQsendQueryParams only dispatches the query. The test keeps control and can watch the
        // other backend while that call blocks.
        ASSERT_EQ(PQsendQueryParams(other.c, call.toUtf8().constData(), int(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0),
                  1);
        // Polls up to 500 times, 10 ms apart, for the other backend to show a Lock wait. This
        // proves the second call waits on the first's rows instead of running past them.
        bool waited = false;
        for (int i = 0; i < 500 && !waited; ++i) {
            PGresult* r = PQexec(db.admin(), QString("select count(*) from pg_stat_activity where pid = %1 and "
                                                     "wait_event_type = 'Lock'")
                                                 .arg(PQbackendPID(other.c))
                                                 .toUtf8()
                                                 .constData());
            waited = PQresultStatus(r) == PGRES_TUPLES_OK && QByteArray(PQgetvalue(r, 0, 0)) == "1";
            PQclear(r);
            if (!waited) QThread::msleep(10);
        }
        EXPECT_TRUE(waited);
        // The commit releases the rows. The blocked call then finishes, and PQgetResult waits for
        // it.
        db.exec("commit");
        PGresult* r = PQgetResult(other.c);
        EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(other.c);
        // After the wait, the second session finds the answer already attached and adds nothing,
        // without raising.
        EXPECT_EQ(QByteArray(PQgetvalue(r, 0, 0)), "0");
        PQclear(r);
        while ((r = PQgetResult(other.c))) PQclear(r);
        // and once more, after them
        EXPECT_EQ(db.scalar(call, p), "0");
    }
    // Each document holds exactly one row per round: one without a creation time (shown as '-')
    // and one with it.
    EXPECT_EQ(db.column("select nr_doc || ' ' || coalesce(mesaj_data, '-') from anaf_e_fact_msg where id_mesaj = "
                        "'3009000007' order by 1"),
              (QStringList{"1008 -", "1008 202612011000", "1009 -", "1009 202612011000"}));
}

TEST(EfacturaSpv, ListPageKeepsOnlyNewMessages)
{
    // This test loads list pages into temp_lista_mesaje and checks which messages are kept.
    TestDb db;
    const QString page = readShared("efactura-lista/paginatie_ok_last_page.json");
    // Pre-stores one message of the page, so only the page's other message remains in the list.
    db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip) values ('202210311452', '3001474425', 'ERORI FACTURA')");
    db.exec("SELECT * FROM o_efact_umplu_msg($1)", {page});
    EXPECT_EQ(db.column("select data_creare || ' ' || cif || ' ' || id_solicitare || ' ' || tip || ' ' || id from temp_lista_mesaje"),
              QStringList({"202210311452 8000000000 5001120366 ERORI FACTURA 3001474424"}));
    // the next page replaces the previous one; a message listed twice is kept once
    const QString simple = readShared("efactura-lista/simpla_ok.json");
    // The added entry has the same id as a message already in the simple page. It is kept once,
    // and the rows of the earlier page are gone.
    QString twice = simple;
    twice.replace("\"mesaje\": [", "\"mesaje\": [{\"data_creare\": \"202211011415\", \"cif\": \"8000000000\", \"id_solicitare\": \"5001130147\","
                                   " \"detalii\": \"x\", \"tip\": \"ERORI FACTURA\", \"id\": \"3001293434\"},");
    ASSERT_NE(twice, simple);
    // The function returns the number of rows it kept.
    EXPECT_EQ(db.scalar("SELECT * FROM o_efact_umplu_msg($1)", {twice}), "2");
    EXPECT_EQ(db.column("select id from temp_lista_mesaje"), QStringList({"3001293434", "3001503294"}));
    // an error answer or broken text leaves nothing behind
    EXPECT_EQ(db.scalar("SELECT * FROM o_efact_umplu_msg($1)", {readShared("efactura-lista/paginatie_eroare_no_messages.json")}), "0");
    EXPECT_EQ(db.scalar("select count(*) from temp_lista_mesaje"), "0");
    // Refills the list so the broken-text call below has something to clear.
    db.exec("SELECT * FROM o_efact_umplu_msg($1)", {page});
    EXPECT_EQ(db.scalar("SELECT * FROM o_efact_umplu_msg($1)", {"{\"mesaje\": [ broken"}), "0");
    EXPECT_EQ(db.scalar("select count(*) from temp_lista_mesaje"), "0");
}

// A message of the page that the database can't take becomes a row with its
// reason; the others of the page are kept as usual.
TEST(EfacturaSpv, ListPageMessageTheDatabaseCannotTakeIsARefusedRow)
{
    // This test builds a page mixing good entries, entries the database cannot store, and entries
    // without an id.
    TestDb db;
    // 3001000004 is already stored, so its entry is dropped even though its text could not be
    // stored.
    db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip) values ('202211011400', '3001000004', 'ERORI FACTURA')");
    const auto msg = [](const QString& id, const QString& detalii) {
        return "{\"data_creare\": \"202211011400\", \"cif\": \"8000000000\", \"id_solicitare\": \"5001000000\", \"detalii\": \""
               + detalii + "\", \"tip\": \"ERORI FACTURA\", \"id\": \"" + id + "\"}";
    };
    const QString page = "{\"mesaje\": [" + msg("3001000001", "bun") + ",\n " + msg("3001000002", "cu \\u0000 in text")
                         + ", " + msg("3001000003", "bun, [ca] {si} \\\"acesta\\\"") + ", " + msg("3001000004", "\\u0000 deja stocat")
                         + ", " + msg("30010\\u00000005", "bun") + ", " + msg("3001000006", "\\ud800 singur")
                         + ", {\"data_creare\": \"202211011400\"}, 7, " + msg("3001000001", "din nou") + ", "
                         + msg("3001000008", "bun") + "], \"numar_total_pagini\": 1}";
    // Only 3001000001, 3001000003 and 3001000008 count. Rows that carry an error are listed but
    // not counted.
    EXPECT_EQ(db.scalar("SELECT * FROM o_efact_umplu_msg($1)", {page}), "3");
    const QString unsupported = "unsupported Unicode escape sequence (\\u0000 cannot be converted to text.)";
    // A refused row keeps its id as the page wrote it, plus the server's error text. Rows without
    // an id show only the error, because concat_ws drops the NULL id and detail. The repeat of
    // 3001000001 and the stored 3001000004 leave no row.
    EXPECT_EQ(db.column("select concat_ws('|', id, detalii, eroare) from temp_lista_mesaje"),
              (QStringList{"3001000001|bun", "3001000002|" + unsupported, "3001000003|bun, [ca] {si} \"acesta\"",
                           "30010\\u00000005|" + unsupported,
                           "3001000006|invalid input syntax for type json (Unicode low surrogate must follow a high surrogate.)",
                           "Mesajul din lista nu are id", "Mesajul din lista nu are id", "3001000008|bun"}));
    // without such a message the page reads the same, all at once
    const QString good = "{\"mesaje\": [" + msg("3001000001", "bun") + ", " + msg("3001000003", "bun, [ca] {si} \\\"acesta\\\"")
                         + ", {\"data_creare\": \"202211011400\"}, " + msg("3001000008", "bun") + "]}";
    // Without an entry the database cannot take, the same good entries give the same rows and
    // count.
    EXPECT_EQ(db.scalar("SELECT * FROM o_efact_umplu_msg($1)", {good}), "3");
    EXPECT_EQ(db.column("select concat_ws('|', id, detalii, eroare) from temp_lista_mesaje"),
              (QStringList{"3001000001|bun", "3001000003|bun, [ca] {si} \"acesta\"", "Mesajul din lista nu are id", "3001000008|bun"}));
}

namespace {

// Row counts of five tables in one text, compared before and after an import to show whether
// anything was created.
const QString kCounts = QStringLiteral(
    "select (select count(*) from doc) || '/' || (select count(*) from doc_poz) || '/' || (select count(*) from partener) || '/' || "
    "(select count(*) from articol) || '/' || (select count(*) from unitate_masura)");

// Stores an invoice as a sent message. The id doubles as the upload index and appears in the
// detail text the way the client records it.
void storeSent(TestDb& db, const QString& created, const QString& id, const QString& xml)
{
    db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip, msg_factura_xml) "
            "values ($1, $2, '12345674', $2, 'Factura cu id_incarcare=' || $2, 'FACTURA TRIMISA', $3)",
            {created, id, xml});
}

// Runs the client import for one stored message. It returns the year of data_ins_nax, or '-' if
// nothing was inserted, then '|' and the error. Success therefore ends in '|' and does not start
// with '-'; a refusal reads "-|reason".
QString importMsg(TestDb& db, const QString& created, const QString& id)
{
    db.exec("SELECT * FROM o_import_xml_efactura_client($1, $2, $3)", {"NAX", created, id});
    return db.scalar("select coalesce(to_char(data_ins_nax, 'YYYY'), '-') || '|' || coalesce(err_ins_nax, '') from anaf_e_fact_msg_toate "
                     "where msg_data_creare = $1 and msg_id = $2",
                     {created, id});
}

}  // namespace

// This test imports the authority's example as a sent invoice, then checks the booked document,
// partner and article, and that a second import is refused.
TEST(EfacturaImport, AuthorityExampleAllOrNothing)
{
    TestDb db;
    // the authority's example, issued in the company's name
    const QString ex = exampleInvoice().replace("RO1234567890", "RO12345674");
    storeSent(db, "202606011200", "3009000100", ex);
    const QString before = db.scalar(kCounts);

    const QString r = importMsg(db, "202606011200", "3009000100");
    // Success: an insertion year is set and no error follows the '|'.
    EXPECT_TRUE(r.endsWith('|') && !r.startsWith('-')) << r.toStdString();
    // The header as booked, including the currency, both totals, the due date, the payment means
    // code and the message it came from.
    EXPECT_EQ(db.scalar("select concat_ws('|', partener, tip_doc_fel, moneda, val_mon, val_mon_tva, data_scadenta, cod_mod_plata, emitent, "
                        "data_listare is not null, msg_id) from doc where data_doc = '2022-05-31' and tip_doc = 'FactCI' and nr_doc = '6422451356'"),
              "BUYER SRL|FACTURA|RON|41340576.71|6598592.60|2022-05-31|31|NAX|t|3009000100");
    // the lines add up to the invoice to the cent, per VAT rate too
    EXPECT_EQ(db.scalar("select string_agg(cota_tva || ':' || s, ' ' order by cota_tva) from (select cota_tva, sum(round(cant * pret, 2)) s "
                        "from doc_poz where nr_doc = '6422451356' group by 1) t"),
              "5.00:696.12 9.00:22875.45 19.00:34718412.54");
    // The buyer becomes a partner with its VAT id, VAT payer and legal person flags, county code
    // and city.
    EXPECT_EQ(db.scalar("select concat_ws('|', cod_cci, da_nu_platitor_tva, da_nu_persoana_juridica, adr_cod_iso_judet, adr_localitate) "
                        "from partener where partener = 'BUYER SRL'"),
              "RO987456123|t|t|RO-AR|ARAD");
    // The article keeps the CPV code from the line, and its unit comes from the line's unit code.
    EXPECT_EQ(db.scalar("select cod_cpv || ' ' || um from articol where articol = 'item name'"), "03222000-3 C62");
    // the message now belongs to the new document
    db.exec("update anaf_e_fact_msg_toate set data_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).data_doc_xml, nr_doc_xml = "
            "(o_e_fact_read_xml(msg_factura_xml)).nr_doc_xml, type_code_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).type_code_doc_xml "
            "where msg_tip = 'FACTURA TRIMISA' and data_doc_xml is null");
    EXPECT_EQ(db.scalar("select nr_doc_nax from view_anaf_e_fact_msg_toate where msg_id = '3009000100'"), "6422451356");

    // a second import is refused and creates nothing
    const QString after = db.scalar(kCounts);
    // The import created rows, so the refusal below has something to prove it did not repeat.
    EXPECT_NE(after, before);
    const QString again = importMsg(db, "202606011200", "3009000100");
    EXPECT_TRUE(again.contains("deja preluata")) << again.toStdString();
    EXPECT_EQ(db.scalar(kCounts), after);
}

TEST(EfacturaImport, RefusalsLeaveNothingBehind)
{
    // This test feeds the import documents it must refuse and checks that each refusal creates
    // nothing.
    TestDb db;
    const QString ex = exampleInvoice().replace("RO1234567890", "RO12345674");
    struct Case {
        const char* name;
        QString xml;
        const char* msgTip;
        const char* reason;
    };
    QString withAllowance = ex;
    // A document-level allowance, which the import refuses.
    withAllowance.replace("<cac:TaxTotal>", "<cac:AllowanceCharge><cbc:ChargeIndicator>false</cbc:ChargeIndicator>"
                                            "<cbc:Amount currencyID=\"RON\">1.00</cbc:Amount></cac:AllowanceCharge><cac:TaxTotal>");
    QString wrongTotals = ex;
    // The total line amount one cent above the sum of the lines.
    wrongTotals.replace("<cbc:LineExtensionAmount currencyID=\"RON\">34741984.11</cbc:LineExtensionAmount>",
                        "<cbc:LineExtensionAmount currencyID=\"RON\">34741984.12</cbc:LineExtensionAmount>");
    QString lastLineBroken = ex;
    // Makes the price of the line the refusal message names as Linia 35 unreadable.
    lastLineBroken.replace("<cbc:PriceAmount currencyID=\"RON\">13.4297</cbc:PriceAmount>",
                           "<cbc:PriceAmount currencyID=\"RON\">abc</cbc:PriceAmount>");
    // "another seller" keeps the sample's own seller id. "number exists" reuses the number and
    // date of demo invoice 1002.
    const Case cases[] = {
        {"truncated", ex.left(ex.size() - 200), "FACTURA TRIMISA", "XML invalid"},
        {"another seller", exampleInvoice(), "FACTURA TRIMISA", "nu este firma"},
        {"not an invoice", readShared("efactura-rasp/rasp_request.xml"), "FACTURA TRIMISA", "nu este factura"},
        {"received, not sent", ex, "FACTURA PRIMITA", "nu este o factura trimisa"},
        {"document allowance", withAllowance, "FACTURA TRIMISA", "nivel de document"},
        {"lines do not add up", wrongTotals, "FACTURA TRIMISA", "difera"},
        {"bad last line", lastLineBroken, "FACTURA TRIMISA", "Linia 35"},
        {"number exists", QString(ex).replace("<cbc:ID>6422451356</cbc:ID>", "<cbc:ID>1002</cbc:ID>").replace("<cbc:IssueDate>2022-05-31</cbc:IssueDate>",
                                                                                                   "<cbc:IssueDate>" + demoDate(db, "1002") + "</cbc:IssueDate>"),
         "FACTURA TRIMISA", "exista deja"},
    };
    // Measured once, before the loop; every refusal must leave the counts exactly as they were.
    const QString before = db.scalar(kCounts);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own message id, so no case finds a message left by another.
        const QString id = QString::number(3009000200 + n++);
        db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip, msg_factura_xml) values ('202606011300', $1, $2, $3)",
                {id, QString::fromUtf8(c.msgTip), c.xml});
        const QString r = importMsg(db, "202606011300", id);
        EXPECT_TRUE(r.startsWith("-|") && r.contains(QString::fromUtf8(c.reason))) << r.toStdString();
        EXPECT_EQ(db.scalar(kCounts), before);
    }
    // Importing a message that is not stored raises an error instead of returning a refusal.
    EXPECT_THROW(db.exec("SELECT * FROM o_import_xml_efactura_client($1, $2, $3)", {"NAX", "202606011300", "nu-exista"}), std::runtime_error);
}

// What the generator writes, the import reads back to the same books.
TEST(EfacturaImport, RoundTripOfGeneratedDocuments)
{
    // This test generates, deletes and re-imports demo documents, and compares the books before
    // and after.
    TestDb db;
    int n = 0;
    for (const char* nr : {"1010", "1003", "2001", "1008", "1009"}) {
        SCOPED_TRACE(nr);
        const QString date = demoDate(db, nr);
        const QString tip = db.scalar("select tip_doc from doc where nr_doc = $1", {nr});
        // The books compared: the header, and each line's article, rounded value, rate and
        // category in scv order.
        const QString books = "select concat_ws('|', partener, tip_doc_fel, moneda, val_mon, val_mon_tva, "
                              "(select string_agg(articol || ' ' || round(cant * pret, 2) || ' ' || cota_tva || cod_categorie_tva, ',' order by scv) "
                              "from doc_poz p where p.data_doc = d.data_doc and p.tip_doc = d.tip_doc and p.nr_doc = d.nr_doc)) "
                              "from doc d where data_doc = $1 and tip_doc = $2 and nr_doc = $3";
        const QString expected = db.scalar(books, {date, tip, nr});
        const QString xml = generate(db, date, tip, nr);
        db.exec("delete from doc_efact where data_doc = $1 and tip_doc = $2 and nr_doc = $3", {date, tip, nr});
        db.exec("delete from doc where data_doc = $1 and tip_doc = $2 and nr_doc = $3", {date, tip, nr});
        const QString id = QString::number(3009000300 + n++);
        storeSent(db, "202606011400", id, xml);
        // mid(4) drops the insertion year, so "|" means the import succeeded without an error.
        EXPECT_EQ(importMsg(db, "202606011400", id).mid(4), "|");
        // Read back under FactCI whatever the original type was, because that is the key the
        // import books under.
        EXPECT_EQ(db.scalar(books, {date, "FactCI", nr}), expected);
    }
}

namespace {

// A small invoice in the company's name, every value given as the text the XML
// holds. v(name, text) writes a value: the padding tests wrap some of them.
struct TestLine {
    // Quantity, price, line net and price base quantity, written exactly as given. An empty base
    // writes no BaseQuantity.
    QString qty, price, net, base;
    QString cat = QStringLiteral("S"), pct = QStringLiteral("19");
};
struct TestInvoice {
    // CreditNote switches the type code, the line and quantity tags, and drops the due date.
    QString root = QStringLiteral("Invoice");
    QString nr = QStringLiteral("IMP 1");
    QString currency = QStringLiteral("RON");
    QList<TestLine> lines;
    // vatRon, when set, adds a second TaxTotal in RON. rounding, when set, adds
    // PayableRoundingAmount. PayableAmount always repeats total.
    QString lineSum, vat, vatRon, total, rounding;
};

using Writer = std::function<QString(const char* name, const QString& text)>;

// Builds the XML by concatenation, and every variable text passes through v with a field name. The
// padding test uses this to wrap one named value, or all of them for "*", in whitespace.
// TaxExclusiveAmount repeats lineSum, and only a TaxAmount is written in TaxTotal.
QString testInvoiceXml(const TestInvoice& inv, const Writer& v)
{
    const bool cn = inv.root == "CreditNote";
    // The currency attribute also goes through v, so the padding test can pad an attribute value
    // too.
    const QString cur = " currencyID=\"" + v("currencyID", inv.currency) + "\"";
    QString x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + inv.root
                + " xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:" + inv.root + "-2\""
                  " xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\""
                  " xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">\n"
                  "<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</cbc:CustomizationID>\n"
                + "<cbc:ID>" + v("ID", inv.nr) + "</cbc:ID>\n<cbc:IssueDate>" + v("IssueDate", "2026-03-02") + "</cbc:IssueDate>\n"
                + (cn ? "<cbc:CreditNoteTypeCode>" + v("TypeCode", "381") + "</cbc:CreditNoteTypeCode>\n"
                      : "<cbc:DueDate>" + v("DueDate", "2026-04-01") + "</cbc:DueDate>\n<cbc:InvoiceTypeCode>"
                            + v("TypeCode", "380") + "</cbc:InvoiceTypeCode>\n")
                + "<cbc:DocumentCurrencyCode>" + v("DocumentCurrencyCode", inv.currency) + "</cbc:DocumentCurrencyCode>\n"
                + "<cac:AccountingSupplierParty><cac:Party><cac:PartyTaxScheme><cbc:CompanyID>" + v("SellerID", "RO12345674")
                + "</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme><cac:PartyLegalEntity>"
                  "<cbc:RegistrationName>DEMO SRL</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>\n"
                  "<cac:AccountingCustomerParty><cac:Party><cac:PostalAddress><cbc:StreetName>" + v("StreetName", "Str. Lunga 1")
                + "</cbc:StreetName><cbc:CityName>" + v("CityName", "SECTOR1") + "</cbc:CityName><cbc:CountrySubentity>"
                + v("CountrySubentity", "RO-B") + "</cbc:CountrySubentity><cac:Country><cbc:IdentificationCode>"
                + v("Country", "RO") + "</cbc:IdentificationCode></cac:Country></cac:PostalAddress><cac:PartyTaxScheme><cbc:CompanyID>"
                + v("BuyerID", "RO99887766") + "</cbc:CompanyID><cac:TaxScheme><cbc:ID>" + v("TaxScheme", "VAT")
                + "</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme><cac:PartyLegalEntity><cbc:RegistrationName>"
                + v("BuyerName", "CUMPARATOR IMPORT SRL") + "</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party>"
                  "</cac:AccountingCustomerParty>\n<cac:PaymentMeans><cbc:PaymentMeansCode>" + v("PaymentMeansCode", "42")
                + "</cbc:PaymentMeansCode></cac:PaymentMeans>\n"
                + "<cac:TaxTotal><cbc:TaxAmount" + cur + ">" + v("TaxAmount", inv.vat) + "</cbc:TaxAmount></cac:TaxTotal>\n";
    if (!inv.vatRon.isEmpty())
        x += "<cac:TaxTotal><cbc:TaxAmount currencyID=\"" + v("currencyID", "RON") + "\">" + v("TaxAmount", inv.vatRon)
             + "</cbc:TaxAmount></cac:TaxTotal>\n";
    x += "<cac:LegalMonetaryTotal><cbc:LineExtensionAmount" + cur + ">" + v("LineExtensionAmount", inv.lineSum)
         + "</cbc:LineExtensionAmount><cbc:TaxExclusiveAmount" + cur + ">" + v("TaxExclusiveAmount", inv.lineSum)
         + "</cbc:TaxExclusiveAmount><cbc:TaxInclusiveAmount" + cur + ">" + v("TaxInclusiveAmount", inv.total)
         + "</cbc:TaxInclusiveAmount>"
         + (inv.rounding.isEmpty() ? QString()
                                   : "<cbc:PayableRoundingAmount" + cur + ">" + v("PayableRoundingAmount", inv.rounding)
                                         + "</cbc:PayableRoundingAmount>")
         + "<cbc:PayableAmount" + cur + ">" + v("PayableAmount", inv.total) + "</cbc:PayableAmount></cac:LegalMonetaryTotal>\n";
    // Line and quantity tags follow the root, like the LINES macro in the rules.
    const QString lineTag = cn ? "CreditNoteLine" : "InvoiceLine";
    const QString qtyTag = cn ? "CreditedQuantity" : "InvoicedQuantity";
    for (int i = 0; i < inv.lines.size(); ++i) {
        const TestLine& l = inv.lines[i];
        // Lines are numbered from 1. The first line's unit is H87 and the others KGM, so the
        // import meets two unit codes. Every line shares the same STI code.
        x += "<cac:" + lineTag + "><cbc:ID>" + QString::number(i + 1) + "</cbc:ID><cbc:" + qtyTag + " unitCode=\""
             + v("unitCode", i ? "KGM" : "H87") + "\">" + v("Quantity", l.qty) + "</cbc:" + qtyTag + "><cbc:LineExtensionAmount"
             + cur + ">" + v("LineNet", l.net) + "</cbc:LineExtensionAmount><cac:Item><cbc:Name>"
             + v("ItemName", "Articol import " + QString::number(i + 1)) + "</cbc:Name><cac:CommodityClassification>"
               "<cbc:ItemClassificationCode listID=\"" + v("listID", "STI") + "\">" + v("CPV", "30197630-1")
             + "</cbc:ItemClassificationCode></cac:CommodityClassification><cac:ClassifiedTaxCategory><cbc:ID>"
             + v("TaxCategory", l.cat) + "</cbc:ID><cbc:Percent>" + v("Percent", l.pct)
             + "</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory></cac:Item>"
               "<cac:Price><cbc:PriceAmount" + cur + ">" + v("PriceAmount", l.price) + "</cbc:PriceAmount>"
             + (l.base.isEmpty() ? QString() : "<cbc:BaseQuantity unitCode=\"H87\">" + v("BaseQuantity", l.base) + "</cbc:BaseQuantity>")
             + "</cac:Price></cac:" + lineTag + ">\n";
    }
    return x + "</" + inv.root + ">\n";
}

QString testInvoiceXml(const TestInvoice& inv)
{
    // The plain text of every value, with no wrapping.
    return testInvoiceXml(inv, [](const char*, const QString& t) { return t; });
}

// The books of an imported document: header, lines, partner and articles.
QString importedBooks(TestDb& db, const QString& msgId)
{
    // The document found by its message id, as one text: header, lines in scv order, partner row,
    // and every article named Articol import. It is empty when no document has that message.
    return db.scalar(
        "select concat_ws('|', d.data_doc, d.nr_doc, d.partener, d.tip_doc_fel, d.moneda, d.curs_valutar, d.val_mon, "
        "d.val_mon_tva, d.data_scadenta, d.cod_mod_plata, (select string_agg(concat_ws(' ', p.scv, p.articol, p.cant, p.pret, "
        "p.cota_tva, p.cod_categorie_tva, p.detaliu_articol), ';' order by p.scv) from doc_poz p where p.data_doc = d.data_doc "
        "and p.tip_doc = d.tip_doc and p.nr_doc = d.nr_doc), (select concat_ws(' ', partener, denumire, cod_cci, "
        "da_nu_platitor_tva, adr_cod_iso_tara, adr_cod_iso_judet, adr_localitate, adr_strada) from partener "
        "where partener = d.partener), (select string_agg(concat_ws(' ', a.articol, a.um, a.cod_cpv), ';' order by a.articol) "
        "from articol a where a.articol like 'Articol import%')) from doc d where d.msg_id = $1",
        {msgId});
}

}  // namespace

// The numbers of the invoice as the books keep them: a line's value is judged
// by the quantity and price its columns keep, and what their rounding loses goes
// on a difference line; a value no column can keep refuses the import, naming it.
// Nothing stores a value other than the XML's.
TEST(EfacturaImport, MutatedInvoicesAreBookedExactlyOrRefused)
{
    // This test imports invoices whose values test the limits of the booking columns, and checks
    // each is booked exactly or refused with its reason.
    TestDb db;
    struct Case {
        const char* name;
        TestInvoice inv;
        const char* refusal;  // empty: imported
        // The expected stored lines as "cant x pret" in scv order, with difference lines included.
        QString lines;        // imported: cant x pret of the stored lines
        QString rate;         // imported: curs_valutar
    };
    // Builds an invoice from its lines and three totals, leaving the other fields at their
    // defaults.
    const auto inv = [](QList<TestLine> lines, QString lineSum, QString vat, QString total) {
        TestInvoice i;
        i.lines = std::move(lines);
        i.lineSum = std::move(lineSum);
        i.vat = std::move(vat);
        i.total = std::move(total);
        return i;
    };
    // The expected rate 4.9750 is the RON VAT over the euro VAT to four decimals: 1140000000.19 ×
    // 4.9750 = 5671500000.945…, which rounds to .95.
    TestInvoice eur = inv({{"1", "6000000001.00", "6000000001.00", {}}}, "6000000001.00", "1140000000.19", "7140000001.19");
    eur.currency = "EUR";
    eur.vatRon = "5671500000.95";
    // Credit note lines are booked with negative quantities. 0.0004 becomes 0.000, so a -1 × 40
    // line carries the lost 40.00. 1.0005 becomes -1.001, giving -1001.00, and a -1 × -0.50 line
    // brings it back to -1000.50.
    TestInvoice credit = inv({{"0.0004", "100000", "40.00", {}}, {"1.0005", "1000", "1000.50", {}}}, "1040.50", "197.70",
                             "1238.20");
    credit.root = "CreditNote";
    TestInvoice rounded = inv({{"3", "10.00", "30.00", {}}}, "30.00", "5.70", "35.70");
    // The expected val_mon is total plus rounding: 35.70 + 0.30 = 36.00.
    rounded.rounding = "0.30";
    // Quantities keep three decimals and prices four, and what a line loses goes on a difference
    // line. 1000 × 0.00015 becomes 1000 × 0.0002 = 0.20, so 1 × -0.05 restores 0.15. Price 10 per
    // base quantity 100 becomes 0.1 each, and 3 × 0.1 = 0.30 needs no difference line. Values that
    // no column can hold exactly, such as 40.005, 47.605, 19.125 or a VAT with 14 integer digits,
    // are refused with both the XML value and the value the books would hold.
    const Case cases[] = {
        {"quantity finer than its column", inv({{"0.0004", "100000", "40.00", {}}}, "40.00", "7.60", "47.60"), "",
         "0.000 x 100000.0000; 1.000 x 40.0000", ""},
        {"quantity rounded up by its column", inv({{"1.0005", "1000", "1000.50", {}}}, "1000.50", "190.10", "1190.60"), "",
         "1.001 x 1000.0000; 1.000 x -0.5000", ""},
        {"price finer than its column", inv({{"1000", "0.00015", "0.15", {}}, {"2.5", "4", "10.00", {}}}, "10.15", "1.93", "12.08"),
         "", "1000.000 x 0.0002; 1.000 x -0.0500; 2.500 x 4.0000", ""},
        {"price per base quantity", inv({{"3", "10", "0.30", "100"}}, "0.30", "0.06", "0.36"), "", "3.000 x 0.1000", ""},
        {"VAT above a billion", inv({{"1", "6000000001.00", "6000000001.00", {}}}, "6000000001.00", "1140000000.19", "7140000001.19"),
         "", "1.000 x 6000000001.0000", ""},
        {"VAT above a billion in euro", eur, "", "1.000 x 6000000001.0000", "4.9750"},
        {"credit note with fine quantities", credit, "", "0.000 x 100000.0000; -1.000 x 40.0000; -1.001 x 1000.0000; -1.000 x -0.5000",
         ""},
        {"payment rounding", rounded, "", "3.000 x 10.0000", ""},
        {"line value of three decimals", inv({{"1", "40.005", "40.005", {}}}, "40.005", "7.60", "47.61"),
         "Linia 1 (Articol import 1): valoarea din XML 40.005 nu poate fi pastrata exact, in NAX ar fi 40.00", {}, {}},
        {"total of three decimals", inv({{"1", "40", "40.00", {}}}, "40.00", "7.60", "47.605"),
         "Totalul facturii cu TVA din XML (47.605) nu poate fi pastrat exact: in NAX ar fi 47.61", {}, {}},
        {"VAT of three decimals", inv({{"1", "40", "40.00", {}}}, "40.00", "7.605", "47.60"),
         "TVA-ul facturii din XML (7.605) nu poate fi pastrat exact: in NAX ar fi 7.61", {}, {}},
        {"VAT beyond its column", inv({{"1", "40", "40.00", {}}}, "40.00", "10000000000000.00", "47.60"),
         "TVA-ul facturii (10000000000000.00) este prea mare pentru NAX (cel mult 13 cifre inainte de virgula)", {}, {}},
        {"quantity beyond its column", inv({{"1000000000000", "0.0001", "100000000.00", {}}}, "100000000.00", "19000000.00",
                                           "119000000.00"),
         "Linia 1 (Articol import 1): cantitatea (1000000000000) este prea mare pentru NAX (cel mult 12 cifre "
         "inainte de virgula)", {}, {}},
        {"VAT rate of three decimals", inv({{"1", "40", "40.00", {}, "S", "19.125"}}, "40.00", "7.65", "47.65"),
         "Linia 1 (Articol import 1): procentul de TVA din XML (19.125) nu poate fi pastrat exact: in NAX ar fi 19.13", {}, {}},
        {"VAT rate that is no number", inv({{"1", "40", "40.00", {}, "S", "19%"}}, "40.00", "7.60", "47.60"),
         "Linia 1 (Articol import 1): procentul de TVA \"19%\" sau cantitatea de baza a pretului \"\" nu este un numar", {}, {}},
        {"VAT that is no number", inv({{"1", "40", "40.00", {}}}, "40.00", "7,60", "47.60"), "TVA-ul facturii (TaxTotal/TaxAmount) nu este un numar",
         {}, {}},
    };
    // n numbers the documents MUT 1, MUT 2, … and their message ids alike, so every case imports a
    // new document.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInvoice i = c.inv;
        i.nr = "MUT " + QString::number(++n);
        const QString id = QString::number(3009000500 + n);
        storeSent(db, "202606011500", id, testInvoiceXml(i));
        const QString r = importMsg(db, "202606011500", id);
        // The refusal text is compared whole, and no document may point to the message.
        if (*c.refusal) {
            EXPECT_EQ(r, "-|" + QString::fromUtf8(c.refusal));
            EXPECT_EQ(db.scalar("select count(*) from doc where msg_id = $1", {id}), "0");
            continue;
        }
        ASSERT_TRUE(r.endsWith('|') && !r.startsWith('-')) << r.toStdString();
        // Credit notes are booked negative, so every expected value from the XML is multiplied by
        // this sign.
        const QString sign = i.root == "CreditNote" ? "-1" : "1";
        EXPECT_EQ(db.scalar("select string_agg(cant || ' x ' || pret, '; ' order by scv) from doc_poz p join doc d using (data_doc, "
                            "tip_doc, nr_doc) where d.msg_id = $1", {id}),
                  c.lines);
        // every line of the XML, the VAT and the total, as the books add them up
        for (int k = 0; k < i.lines.size(); ++k)
            EXPECT_EQ(db.scalar("select sum(round(cant * pret, 2)) = $2::numeric * $3::numeric from doc_poz p join doc d using "
                                "(data_doc, tip_doc, nr_doc) where d.msg_id = $1 and p.articol = $4",
                                {id, sign, i.lines[k].net, "Articol import " + QString::number(k + 1)}),
                      "t")
                << "line " << k + 1;
        // VAT, total plus rounding, and the sum of rounded line values must each equal the signed
        // XML value. concat_ws drops curs_valutar when it is NULL, so the rate appears only for
        // the euro case.
        EXPECT_EQ(db.scalar("select concat_ws('|', val_mon_tva = $2::numeric * $3::numeric, val_mon = $2::numeric * ($4::numeric + "
                            "coalesce(nullif($5, '')::numeric, 0)), (select sum(round(cant * pret, 2)) from doc_poz p where "
                            "p.data_doc = d.data_doc and p.tip_doc = d.tip_doc and p.nr_doc = d.nr_doc) = $2::numeric * $6::numeric, "
                            "curs_valutar) from doc d where msg_id = $1",
                            {id, sign, i.vat, i.total, i.rounding, i.lineSum}),
                  "t|t|t" + (c.rate.isEmpty() ? QString() : "|" + c.rate));
    }
}

// Values padded with XML whitespace read and import as their unpadded original.
TEST(EfacturaImport, PaddedValuesReadAndImportAsTheirOriginal)
{
    // This test pads each value in turn with XML whitespace and checks that reading and importing
    // give the same results as the unpadded invoice.
    TestDb db;
    TestInvoice inv;
    // The second line is Z at 0 with price 250 per base quantity 100. It is booked as 2 × 2.5 =
    // 5.00.
    inv.lines = {{"1.5", "1000", "1500.00", {}}, {"2", "250", "5.00", "100", "Z", "0"}};
    inv.lineSum = "1505.00";
    inv.vat = "1285000000.19";  // not a real VAT: above a billion and read exactly, padded or not
    inv.total = "1285001505.19";
    // Newline, tab and spaces, placed on both sides of the padded value.
    const QString pad = QStringLiteral("\n\t  ");
    // Each name padded on its own, then "*" pads every value at once.
    const char* const fields[] = {"ID", "IssueDate", "DueDate", "TypeCode", "DocumentCurrencyCode", "currencyID", "unitCode",
                                  "Quantity", "PriceAmount", "BaseQuantity", "LineNet", "TaxCategory", "Percent", "TaxAmount",
                                  "LineExtensionAmount", "TaxInclusiveAmount", "PaymentMeansCode", "ItemName", "listID",
                                  "CPV", "BuyerID", "BuyerName", "TaxScheme", "Country", "CountrySubentity", "CityName", "*"};
    const QString read = "select concat_ws('|', err_xml, data_doc_xml, tip_doc_xml, nr_doc_xml, partener_xml, partener_cump_xml, "
                         "type_code_doc_xml, val_cu_tva_mon_xml, val_rotunjire_plata_xml) from o_e_fact_read_xml($1)";
    // Imports, reads the books, then deletes the document, the articles and the partner, so the
    // next import has to create them again and is compared on equal terms.
    const auto importClean = [&](const QString& id, const QString& xml) {
        storeSent(db, "202606011600", id, xml);
        const QString r = importMsg(db, "202606011600", id);
        const QString books = importedBooks(db, id);
        // the next import creates the document, its partner and articles again
        db.exec("delete from doc where msg_id = $1", {id});
        db.exec("delete from articol where articol like 'Articol import%'");
        db.exec("delete from partener where partener like 'CUMPARATOR IMPORT%'");
        // The insertion year is dropped so results from different imports compare equal.
        return r.mid(4) + books;
    };
    const QString original = testInvoiceXml(inv);
    const QString readOriginal = db.scalar(read, {original});
    // The unpadded reading that every padded variant must reproduce exactly.
    ASSERT_EQ(readOriginal, "2026-03-02|Invoice|IMP 1|DEMO SRL|CUMPARATOR IMPORT SRL|380|1285001505.19|0");
    const QString booksOriginal = importClean("3009000600", original);
    // The unit codes H87 and KGM are booked as buc and kg. The partner takes the buyer's name as
    // both key and name.
    ASSERT_EQ(booksOriginal,
              "|2026-03-02|IMP 1|CUMPARATOR IMPORT SRL|FACTURA|RON|1285001505.19|1285000000.19|2026-04-01|42|"
              "1 Articol import 1 1.500 1000.0000 19.00 S;2 Articol import 2 2.000 2.5000 0.00 Z|"
              "CUMPARATOR IMPORT SRL CUMPARATOR IMPORT SRL RO99887766 t RO RO-B SECTOR1 Str. Lunga 1|"
              "Articol import 1 buc 30197630-1;Articol import 2 kg 30197630-1");
    int n = 0;
    for (const char* field : fields) {
        SCOPED_TRACE(field);
        const QString f = QString::fromLatin1(field);
        // Pads only the value whose field name matches, or every value for "*".
        const QString xml = testInvoiceXml(inv, [&](const char* name, const QString& t) {
            return f == "*" || f == QLatin1String(name) ? pad + t + pad : t;
        });
        // Proves the field name is actually used by the writer; otherwise the case would compare
        // the original against itself.
        ASSERT_NE(xml, original);
        EXPECT_EQ(db.scalar(read, {xml}), readOriginal);
        // A distinct message id per field, and the whole books text must equal the original's,
        // partner and articles included.
        EXPECT_EQ(importClean(QString::number(3009000601 + n++), xml), booksOriginal);
    }
}
