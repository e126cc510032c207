/*
 * Runs both e-invoice workbench windows for the parameterized tests, with fake UI services
 * answering dialogs and a sandbox answering the HTTP calls. The bool parameter picks which window
 * the helpers drive: true selects the token-mode window, false the certificate window. SetUp
 * builds the fake UI first, prepares certificate data and the company number through the base
 * fixture, then creates both windows and points the globals feFact and feFactApi at them. TearDown
 * undoes this in reverse order, clearing the globals before the windows are destroyed. The helpers
 * read back what a test needs: the grid rows, the log split into entries, the uploads the sandbox
 * received and the stored rows of anaf_e_fact.
 */
#pragma once
// The e-invoice workbench offscreen: both windows over a fresh company
// database, the tax-authority sandbox over TLS, and the fake UI services
// answering in place of the operator.

#include "anaf_fixture.h"
#include "fake_ui.h"

#include "u_feFact.h"
#include "u_feFactApi.h"

#include <QRegularExpression>

#include <algorithm>

#include <memory>

// Parameter: token mode (feFactApi) or certificate mode (feFact).
class WorkbenchTest : public AnafTest, public ::testing::WithParamInterface<bool> {
protected:
    // Created before the windows and reset after them, so the fake dialogs outlive every window
    // that may call them.
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TfeFact> cert;
    std::unique_ptr<TfeFactApi> token;

    // True runs the token-mode window (TfeFactApi), false the certificate window (TfeFact).
    bool api() const { return GetParam(); }
    // Both operands are cast to the common base EfactWorkbench because the two windows have
    // different types.
    EfactWorkbench* wb() const { return api() ? static_cast<EfactWorkbench*>(token.get()) : cert.get(); }
    // The sandbox host whose recorded requests uploads() reads; each mode talks to its own host.
    const char* host() const { return api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert; }
    // Operation names in error texts carry an "Api" suffix in token mode, so op("GetStare_eFact")
    // gives "GetStare_eFactApi" there and "GetStare_eFact" in certificate mode.
    QString op(const char* name) const { return QString(name) + (api() ? "Api" : ""); }

    void SetUp() override
    {
        AnafTest::SetUp();
        ui = std::make_unique<naxtest::FakeUi>();
        addValidCert("c", "0C03");
        listSerial("0C03");
        // Upload tests expect this number as the "cif" query parameter.
        dm->glEuCuiNum = "12345674";
        cert = std::make_unique<TfeFact>();
        // Code that reaches the windows through the globals feFact and feFactApi finds these
        // instances.
        feFact = cert.get();
        token = std::make_unique<TfeFactApi>();
        feFactApi = token.get();
    }

    void TearDown() override
    {
        // The globals are cleared before the windows are destroyed, so no global points at a
        // deleted window during teardown.
        feFact = nullptr;
        feFactApi = nullptr;
        cert.reset();
        token.reset();
        ui.reset();
        AnafTest::TearDown();
    }

    QDate dateOf(const QString& nr)
    {
        // The SQL date is cast to text and parsed as an ISO date.
        return QDate::fromString(db->scalar("select data_doc::text from doc where nr_doc = $1", {nr}), Qt::ISODate);
    }

    // Sets the environment by typing it into the combo box, then runs Cauta. A failed ASSERT here
    // only returns from this helper, so the calling test still continues.
    void search(const QString& env = "prod")
    {
        wb()->ComboBoxMediu->setEditText(env);
        wb()->ButtonCauta->click();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    }

    // Makes the document current in the grid (it must be shown).
    void select(const QString& nr)
    {
        // Only visible rows are searched, so a document hidden by the grid filter fails the test.
        auto* g = wb()->cxGrid1;
        for (int i = 0; i < g->visibleRowCount(); ++i)
            if (g->valueAt(i, "nr_doc").toString() == nr) {
                g->setCurrentVisibleRow(i);
                // Checks that the dataset cursor followed the grid, because the buttons act on
                // dsDoc.
                ASSERT_EQ(wb()->dsDoc->asString("nr_doc"), nr);
                return;
            }
        FAIL() << "document not shown: " << nr.toStdString();
    }

    QStringList shownNumbers() const
    {
        QStringList out;
        auto* g = wb()->cxGrid1;
        for (int i = 0; i < g->visibleRowCount(); ++i) out << g->valueAt(i, "nr_doc").toString();
        return out;
    }

    // The log as appended: a text holding line breaks (an XML answer) stays one entry.
    static QStringList entries(const nax::kit::LogMemo* m)
    {
        // A line that begins with one of these prefixes starts a new entry, and any other line is
        // glued to the previous one. For example, "nrFact=1001, content=<?xml" followed by XML
        // lines stays a single entry.
        static const QStringList starts = {"nrFact=", "Incepe ", "Sfarsit ", "--------", "Partener=", "vechi",
                                           "StatusCode=", "StatusText=", "ListaMesaje=", "S-a ", "err=", "Gata.",
                                           "Nu sunt"};
        QStringList out;
        for (const QString& line : m->toPlainText().split('\n')) {
            // The first line always opens an entry, whatever it starts with.
            const bool fresh = out.isEmpty() || std::any_of(starts.begin(), starts.end(), [&](const QString& s) {
                return line.startsWith(s);
            });
            if (fresh) out << line;
            else out.last() += "\n" + line;
        }
        // An empty log splits into one empty line, which is turned into an empty list so that
        // isEmpty() means "nothing logged".
        if (out == QStringList{""}) out.clear();
        return out;
    }
    QStringList memo() const { return entries(wb()->Memo1); }

    // The invoice uploads the sandbox received, oldest first.
    QJsonArray uploads()
    {
        QJsonArray out;
        for (const QJsonValue& v : requests(host())) {
            const QString p = v.toObject().value("path").toString();
            // Both upload endpoints count, the company one (upload) and the consumer one
            // (uploadb2c).
            if (p.endsWith("/FCTEL/rest/upload") || p.endsWith("/FCTEL/rest/uploadb2c")) out.append(v);
        }
        return out;
    }
    int count(const QString& pathEnd)
    {
        int n = 0;
        // Unlike uploads(), this counts requests to every sandbox host, matching only the end of
        // the path. Each bool adds 0 or 1.
        for (const QJsonValue& v : sb->requests()) n += v.toObject().value("path").toString().endsWith(pathEnd);
        return n;
    }
    // The document number of an uploaded invoice (its first cbc:ID).
    static QString numberOf(const QJsonValue& upload)
    {
        const QString body = QString::fromUtf8(naxtest::requestBody(upload.toObject()));
        // Takes the first cbc:ID in the body. It gives an empty string when there is none.
        const auto m = QRegularExpression("<cbc:ID>([^<]*)</cbc:ID>").match(body);
        return m.hasMatch() ? m.captured(1) : QString();
    }
    static QJsonObject queryOf(const QJsonValue& upload) { return upload.toObject().value("query_map").toObject(); }

    QString recordOf(const QString& nr, const char* column)
    {
        // The column name is spliced in as text, not bound as a parameter. coalesce turns SQL NULL
        // into "<null>", so a test can tell a null value from an empty one.
        return db->scalar(QString("select coalesce(%1::text, '<null>') from anaf_e_fact where nr_doc = $1")
                              .arg(column),
                          {nr});
    }
    bool hasRecord(const QString& nr)
    {
        // The count comes back as text, so any value other than "0" means at least one row.
        return db->scalar("select count(*) from anaf_e_fact where nr_doc = $1", {nr}) != "0";
    }
    // The authority's answer to a state query of this upload index, from now on.
    void stateWillBe(const QString& index, const QString& stare)
    {
        // Adds or replaces the answer for this index inside the sandbox's "stare" object, keeping
        // the answers already set for other indexes. Only the "stare" key is written back.
        QJsonObject st = sb->state().value("stare").toObject();
        st.insert(index, QJsonArray{stare});
        sb->setState(QJsonObject{{"stare", st}});
    }
};

// A line of 56 dashes that tests compare against the separator lines in the workbench log.
inline QString sep() { return QString(56, '-'); }
