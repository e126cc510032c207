// The document detail editors and the re-send screen offscreen. A query over
// view_efact_doc_de_trimis stands in for a workbench's document list.

#include "short_date.h"
#include "anaf_fixture.h"
#include "fake_ui.h"

#include "u_fAdresaLivrare.h"
#include "u_fDocEfact.h"
#include "u_fGenCPV.h"
#include "u_fPartenerArticolCpv.h"
#include "u_fRetransmitereXML.h"
#include "workbench_link.h"

#include <QLocale>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

using nax::db::Query;

class DetaliiTest : public AnafTest {
protected:
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TfGenCPV> cpv;
    std::unique_ptr<TfDocEfact> de;
    std::unique_ptr<TfAdresaLivrare> al;
    std::unique_ptr<TfPartenerArticolCpv> pac;
    std::unique_ptr<TfRetransmitereXML> rx;
    std::unique_ptr<Query> wbDoc, wbDoc2;
    QWidget wbWindow, wbWindow2;

    void SetUp() override
    {
        // Set before AnafTest::SetUp runs, so these addresses are already in the environment for
        // everything the base fixture starts.
        qputenv("NAX_GEN_HOST", naxtest::pgHost().toUtf8());
        qputenv("NAX_GEN_PORT", QByteArray::number(naxtest::pgPort()));
        AnafTest::SetUp();
        // The tax id of the uploading company; it shows up as cif=12345674 in the upload target
        // checked by the re-send test.
        dm->glEuCuiNum = "12345674";
        ui = std::make_unique<naxtest::FakeUi>();
        cpv = std::make_unique<TfGenCPV>();
        // Each screen is published through its global pointer as soon as it exists, and TearDown
        // clears every pointer before freeing the object behind it.
        fGenCPV = cpv.get();
        de = std::make_unique<TfDocEfact>();
        fDocEfact = de.get();
        al = std::make_unique<TfAdresaLivrare>();
        fAdresaLivrare = al.get();
        pac = std::make_unique<TfPartenerArticolCpv>();
        fPartenerArticolCpv = pac.get();
        rx = std::make_unique<TfRetransmitereXML>();
        fRetransmitereXML = rx.get();
        // Both queries list only FactCI documents, sorted by nr_doc, so moveTo and the tests can
        // pick rows by number.
        const QString sql = "select * from view_efact_doc_de_trimis where tip_doc = 'FactCI' order by nr_doc ;";
        // wbDoc and wbDoc2 are two separate, independently positioned queries over the same list.
        // They play two workbenches: wbDoc is made active here, and wbDoc2 is switched to in the
        // DocEfact test.
        wbDoc = std::make_unique<Query>(dm->conNax, sql);
        wbDoc->open();
        wbDoc2 = std::make_unique<Query>(dm->conNax, sql);
        wbDoc2->open();
        // From here on, the editors show whichever document is current in wbDoc. The window is
        // passed only as the owner of that registration and is never shown.
        nax::screens::setActiveWorkbenchDoc(wbDoc.get(), &wbWindow);
    }

    void TearDown() override
    {
        // The registration is dropped first, so it never points at the queries that are reset
        // below or at the member windows destroyed after TearDown.
        nax::screens::setActiveWorkbenchDoc(nullptr, nullptr);
        // hide() is used rather than close() because a test may end with a pending change, as the
        // delivery-address tests leave dsDocAdrLiv in Edit. close() on such an editor is refused,
        // as EditorsRefuseToCloseWithAPendingChange shows.
        for (QWidget* w : {static_cast<QWidget*>(de.get()), static_cast<QWidget*>(al.get()),
                           static_cast<QWidget*>(pac.get())})
            w->hide();
        fGenCPV = nullptr;
        fDocEfact = nullptr;
        fAdresaLivrare = nullptr;
        fPartenerArticolCpv = nullptr;
        fRetransmitereXML = nullptr;
        // Objects are released in reverse order of creation, and only after their global pointers
        // are cleared.
        rx.reset();
        pac.reset();
        al.reset();
        de.reset();
        cpv.reset();
        wbDoc.reset();
        wbDoc2.reset();
        ui.reset();
        AnafTest::TearDown();
    }

    // A linear scan over the rows compares nr_doc as text and makes the first match the current
    // row. With no match, FAIL() records a fatal failure but returns only from moveTo, so the
    // calling test goes on unless it checks HasFatalFailure.
    static void moveTo(Query* q, const QString& nr)
    {
        for (int r = 0; r < q->rowCount(); ++r)
            if (q->value(r, q->columnIndex("nr_doc")).toString() == nr) {
                q->setCurrentRow(r);
                return;
            }
        FAIL() << "no document " << nr.toStdString();
    }

    // Builds the label the editors are expected to show, for example "FactCI nr.1001, din <short
    // date>, <partner>". The date is read from doc as ISO text and reformatted through
    // nax::shortDate, so the expectation follows the same formatting as the screen.
    QString heading(const QString& nr)
    {
        const QDate d = QDate::fromString(db->scalar("select data_doc::text from doc where nr_doc = $1", {nr}),
                                          Qt::ISODate);
        return "FactCI nr." + nr + ", din " + nax::shortDate(d) + ", " +
               db->scalar("select partener from doc where nr_doc = $1", {nr});
    }

    QString efactRow(const QString& nr)
    {
        return db->scalar("select coalesce((select e::text from doc_efact e where nr_doc = $1), '<none>')", {nr});
    }

    // Both lookups go by object name; findChild returns nullptr when no such child exists.
    QLineEdit* line(QWidget* w, const char* field) { return w->findChild<QLineEdit*>(field); }
    QToolButton* nav(QWidget* w, const char* name) { return w->findChild<QToolButton*>(name); }
};

TEST_F(DetaliiTest, DocEfactInsertsForTheCurrentDocumentAndFollowsTheWorkbench)
{
    // At this point 1001 has no doc_efact row (asserted below), so the editor opens empty.
    moveTo(wbDoc.get(), "1001");
    de->show();
    EXPECT_EQ(de->LabelPartDoc->text(), heading("1001"));
    EXPECT_TRUE(line(de.get(), "ref_cumparator_bt10")->text().isEmpty());
    ASSERT_EQ(efactRow("1001"), "<none>");

    // typing into the empty editor starts the document's row
    QTest::keyClicks(line(de.get(), "ref_cumparator_bt10"), "REF-1");
    // Typing into the empty editor switches the dataset to Insert. Posting then writes a row keyed
    // by the workbench document's nr_doc, tip_doc and data_doc, as the query below checks.
    EXPECT_EQ(de->dsDocEfact->state(), Query::State::Insert);
    nav(de.get(), "navPost")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(db->scalar("select ref_cumparator_bt10 from doc_efact where nr_doc = '1001' and tip_doc = 'FactCI' "
                         "and data_doc = $1",
                         {wbDoc->asDate("data_doc").toString(Qt::ISODate)}),
              "REF-1");

    // a change still pending when the workbench moves stays with its own document
    const QString before1009 = efactRow("1009");
    QTest::keyClicks(line(de.get(), "ref_proiect_bt11"), "P-9");
    EXPECT_EQ(de->dsDocEfact->state(), Query::State::Edit);
    // Moving the workbench while 1001's edit is pending saves "P-9" to 1001 and leaves 1009's row
    // exactly as it was before.
    moveTo(wbDoc.get(), "1009");
    EXPECT_EQ(efactRow("1009"), before1009);
    EXPECT_EQ(db->scalar("select ref_proiect_bt11 from doc_efact where nr_doc = '1001'"), "P-9");
    EXPECT_EQ(de->LabelPartDoc->text(), heading("1009"));
    // 1009 already has its own doc_efact row in the test data, so the editor shows that row's
    // reference after the move.
    EXPECT_EQ(line(de.get(), "ref_cumparator_bt10")->text(), "PRIM-2026-15");
    EXPECT_TRUE(line(de.get(), "ref_proiect_bt11")->text().isEmpty());

    // the other workbench activated: the editor follows its current document
    moveTo(wbDoc2.get(), "1002");
    // Activating the second workbench re-reads the editor from wbDoc2's current row, 1002, which
    // has no doc_efact row yet.
    nax::screens::setActiveWorkbenchDoc(wbDoc2.get(), &wbWindow2);
    EXPECT_EQ(de->LabelPartDoc->text(), heading("1002"));
    EXPECT_TRUE(line(de.get(), "ref_cumparator_bt10")->text().isEmpty());
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
}

TEST_F(DetaliiTest, EditorsRefuseToCloseWithAPendingChange)
{
    moveTo(wbDoc.get(), "1009");
    de->show();
    QTest::keyClicks(line(de.get(), "cump_tel_contact_bt57"), "9");
    // close() returns false and shows the message once; the dataset stays in Edit until navCancel
    // restores the stored value.
    EXPECT_FALSE(de->close());
    EXPECT_TRUE(de->isVisible());
    EXPECT_EQ(ui->errors, QStringList({"Apasati commit sau cancel."}));
    EXPECT_EQ(de->dsDocEfact->state(), Query::State::Edit);
    nav(de.get(), "navCancel")->click();
    EXPECT_EQ(line(de.get(), "cump_tel_contact_bt57")->text(), "0213000000");
    EXPECT_TRUE(de->close());

    ui->clear();
    al->show();
    QTest::keyClicks(line(al.get(), "adr_livrare_strada"), "X");
    EXPECT_FALSE(al->close());
    EXPECT_EQ(ui->errors, QStringList({"Apasati commit sau cancel."}));
    nav(al.get(), "navCancel")->click();
    EXPECT_TRUE(al->close());
}

TEST_F(DetaliiTest, DeliveryAddressIsWrittenByTheOriginalKey)
{
    moveTo(wbDoc.get(), "1002");
    // A column the editor does not touch is set beforehand. The expected "Otopeni/7/intreg" shows
    // that the post keeps it and writes only the edited columns.
    db->exec("update doc set adr_livrare_adresa = 'intreg' where nr_doc = '1002'");
    al->show();
    EXPECT_EQ(al->LabelPartDoc->text(), heading("1002"));
    QTest::keyClicks(al->cxDBTextEditLocalitate, "Otopeni");
    QTest::keyClicks(al->cxDBTextEditNrStrada, "7");
    nav(al.get(), "navPost")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(db->scalar("select adr_livrare_localitate || '/' || adr_livrare_nr_strada || '/' || adr_livrare_adresa "
                         "from doc where nr_doc = '1002'"),
              "Otopeni/7/intreg");
    // Exactly one doc row changed, so the update hit only 1002.
    EXPECT_EQ(db->scalar("select count(*) from doc where adr_livrare_localitate = 'Otopeni'"), "1");

    // the document renumbered behind the editor: the post finds no row and says so
    QTest::keyClicks(al->cxDBTextEditStrada, "Lunga");
    // The key is changed underneath the open editor. The post, which writes by the key the row was
    // read with, matches nothing.
    db->exec("update doc set nr_doc = '1002B' where nr_doc = '1002' and tip_doc = 'FactCI'");
    nav(al.get(), "navPost")->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors.first().startsWith("Inregistrarea nu mai exista in baza de date"))
        << ui->errors.first().toStdString();
    // After the refused post the edit stays pending and nothing is written under the new street
    // name.
    EXPECT_EQ(al->dsDocAdrLiv->state(), Query::State::Edit);
    EXPECT_EQ(db->scalar("select count(*) from doc where adr_livrare_strada = 'Lunga'"), "0");
}

// The navigator's refresh saves what was typed before reading again; a post
// the database refuses stops the refresh and leaves the change pending.
TEST_F(DetaliiTest, NavigatorRefreshPostsThePendingChangeFirst)
{
    moveTo(wbDoc.get(), "1009");
    de->show();
    QTest::keyClicks(line(de.get(), "ref_proiect_bt11"), "P-R");
    ASSERT_EQ(de->dsDocEfact->state(), Query::State::Edit);
    // Refresh first posts the pending "P-R" and only then reads again, which ends in Browse with
    // the saved value on screen.
    nav(de.get(), "navRefresh")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(db->scalar("select ref_proiect_bt11 from doc_efact where nr_doc = '1009'"), "P-R");
    EXPECT_EQ(de->dsDocEfact->state(), Query::State::Browse);
    EXPECT_EQ(line(de.get(), "ref_proiect_bt11")->text(), "P-R");

    moveTo(wbDoc.get(), "1002");
    al->show();
    QTest::keyClicks(al->cxDBTextEditStrada, "Noua");
    nav(al.get(), "navRefresh")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(db->scalar("select adr_livrare_strada from doc where nr_doc = '1002' and tip_doc = 'FactCI'"),
              al->cxDBTextEditStrada->text());
    // keyClicks appends to the street already stored for 1002, hence endsWith rather than
    // equality.
    EXPECT_TRUE(al->cxDBTextEditStrada->text().endsWith("Noua"));

    // the document renumbered behind the editor: the post is refused, nothing re-read
    QTest::keyClicks(al->cxDBTextEditNrStrada, "5");
    const QString typed = al->cxDBTextEditNrStrada->text();
    db->exec("update doc set nr_doc = '1002B' where nr_doc = '1002' and tip_doc = 'FactCI'");
    // Here the post is refused, so refresh stops. The typed number stays in the field and the
    // dataset stays in Edit rather than being overwritten by a re-read.
    nav(al.get(), "navRefresh")->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors.first().startsWith("Inregistrarea nu mai exista in baza de date"))
        << ui->errors.first().toStdString();
    EXPECT_EQ(al->dsDocAdrLiv->state(), Query::State::Edit);
    EXPECT_EQ(al->cxDBTextEditNrStrada->text(), typed);
}

TEST_F(DetaliiTest, ClientCpvPickedPostedAndEmptiedDeletesTheRow)
{
    // The editor takes partner and article from these dynamic properties; it starts with no stored
    // CPV code for the pair.
    pac->setProperty("pPartener", "CLIENT RO SRL");  // as the workbench assigns them
    pac->setProperty("pArticol", "Lamai");
    pac->show();
    EXPECT_EQ(pac->cxDBTextEditPartener->text(), "CLIENT RO SRL");
    EXPECT_EQ(pac->cxDBTextEditArticol->text(), "Lamai");
    EXPECT_EQ(pac->dsPartenerArticolCodCpv->rowCount(), 0);

    // This is queued before Button1 is clicked and runs on a later event-loop turn. It filters the
    // picker's grid to 03222000, selects the first visible row and confirms with OK.
    QTimer::singleShot(0, cpv.get(), [this] {
        cpv->cxGrid1->setFilterText("cod_cpv", "03222000");
        cpv->cxGrid1->setCurrentVisibleRow(0);
        cpv->ButtonOK->click();
    });
    pac->Button1->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(pac->dsPartenerArticolCodCpv->state(), Query::State::Insert);
    // The code "03222000-3" is copied from the picker into a new, not yet posted row.
    EXPECT_EQ(pac->cxDBTextEditCodCpvClient->text(), "03222000-3");

    // not posted yet: neither the window button nor Escape closes it
    EXPECT_FALSE(pac->close());
    pac->reject();
    EXPECT_TRUE(pac->isVisible());
    // One error is expected per attempt: one for close() and one for reject().
    EXPECT_EQ(ui->errors, QStringList({"Apasati tasta commit sau cancel!", "Apasati tasta commit sau cancel!"}));

    ui->clear();
    nav(pac.get(), "navPost")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(db->scalar("select cod_cpv_client from partener_articol_cod_cpv where partener = 'CLIENT RO SRL' "
                         "and articol = 'Lamai'"),
              "03222000-3");

    // emptying the code and posting removes the client's code
    pac->cxDBTextEditCodCpvClient->selectAll();
    // Deleting the whole code puts the existing row in Edit. Posting it empty deletes the row
    // rather than storing an empty code.
    QTest::keyClick(pac->cxDBTextEditCodCpvClient, Qt::Key_Delete);
    EXPECT_EQ(pac->dsPartenerArticolCodCpv->state(), Query::State::Edit);
    nav(pac.get(), "navPost")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(db->scalar("select count(*) from partener_articol_cod_cpv where partener = 'CLIENT RO SRL' "
                         "and articol = 'Lamai'"),
              "0");
    // The two other pairs' rows remain, so the delete was limited to this partner and article.
    EXPECT_EQ(db->scalar("select count(*) from partener_articol_cod_cpv"), "2");  // the others untouched
    EXPECT_TRUE(pac->close());
}

// ---------------------------------------------------------------- re-send

TEST_F(DetaliiTest, ResendUploadsWithoutExternRecordsTheIndexAndRefreshes)
{
    rx->ButtonCauta->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Only 1007 qualifies in the test data as eligible for re-sending.
    ASSERT_EQ(rx->dsDocFactParamExt->rowCount(), 1);
    EXPECT_EQ(rx->dsDocFactParamExt->asString("nr_doc"), "1007");

    rx->ButtonTransmite->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QJsonArray reqs = requests(naxtest::Sandbox::Token);
    ASSERT_EQ(reqs.size(), 1);
    // The upload goes to the prod token endpoint with the company's cif from SetUp. The
    // certificate endpoint receives nothing.
    EXPECT_EQ(reqs[0].toObject().value("target").toString(), "/prod/FCTEL/rest/upload?standard=UBL&cif=12345674");
    EXPECT_EQ(naxtest::requestHeader(reqs[0].toObject(), "Authorization"), "Bearer demo-access-token");
    EXPECT_TRUE(requests(naxtest::Sandbox::Cert).isEmpty());

    const QString index = db->scalar("select index_incarcare from anaf_e_fact where nr_doc = '1007'");
    // The new index replaces the one 1007 had before.
    EXPECT_NE(index, "5001000007");
    // the answer's own line breaks stay in the memo
    const QString memo = rx->Memo1->toPlainText();
    // The memo first logs that an index was received, then the answer content with its line breaks
    // kept.
    EXPECT_TRUE(memo.startsWith("nrFact=1007, a primit indexIncarcare.\nnrFact=1007, content=<?xml"))
        << memo.toStdString();
    EXPECT_TRUE(memo.contains("index_incarcare=\"" + index + "\"")) << memo.toStdString();
    // the new index has no EXTERN=DA answer: the document leaves the list
    EXPECT_EQ(rx->dsDocFactParamExt->rowCount(), 0);

    rx->ButtonClear->click();
    EXPECT_TRUE(rx->Memo1->lines().isEmpty());
}

TEST_F(DetaliiTest, ResendRefusesRowsThatAreNotEligible)
{
    // nothing listed yet
    const QString refused = "Factura nu este transmisibila. Factura se retransmite doar daca a fost trimisa cu "
                            "parametru EXTERN, tara partenerului este RO, este listata si nu este anulata";
    // With an empty list there is no current row, and sending is refused with the same message as
    // for an ineligible row.
    rx->ButtonTransmite->click();
    EXPECT_EQ(ui->errors, QStringList({refused}));

    // a foreign partner's invoice answered with EXTERN=DA
    db->exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, stare) "
             "select data_doc, tip_doc, nr_doc, '202601011200', '5009', 'ok' from doc where nr_doc = '2001'");
    db->exec("insert into anaf_e_fact_msg (data_doc, tip_doc, nr_doc, id_mesaj, mesaj_detalii, mesaj_tip, "
             "mesaj_data, index_incarcare) select data_doc, tip_doc, nr_doc, '9009', 'Factura ... extern=da', "
             "'FACTURA TRIMISA', '202601011300', '5009' from doc where nr_doc = '2001'");
    ui->clear();
    rx->ButtonCauta->click();
    ASSERT_EQ(rx->dsDocFactParamExt->rowCount(), 2);
    auto* g = rx->cxGrid1;
    for (int i = 0; i < g->visibleRowCount(); ++i)
        if (g->valueAt(i, "nr_doc").toString() == "2001") g->setCurrentVisibleRow(i);
    ASSERT_EQ(rx->dsDocFactParamExt->asString("nr_doc"), "2001");
    // retransmisibil is null for 2001, so sending is refused before any request: the sandbox
    // records nothing and the memo stays empty.
    EXPECT_TRUE(rx->dsDocFactParamExt->isNull("retransmisibil"));
    rx->ButtonTransmite->click();
    EXPECT_EQ(ui->errors, QStringList({refused}));
    EXPECT_TRUE(sb->requests().isEmpty());
    EXPECT_TRUE(rx->Memo1->lines().isEmpty());
}

TEST_F(DetaliiTest, ResendFailureIsLoggedAndRecordedInTheUploadRecord)
{
    // The upload answers 500, so the send fails on the server side.
    script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/upload", 500, "{\"error\":\"boom\"}", "application/json");
    rx->ButtonCauta->click();
    ASSERT_EQ(rx->dsDocFactParamExt->rowCount(), 1);
    rx->ButtonTransmite->click();
    // The failure goes to the memo as one "nrFact=1007, err=..." line rather than to an error
    // dialog. The text must not contain the access token.
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();  // logged, not boxed
    const QStringList lines = rx->Memo1->lines();
    ASSERT_EQ(lines.size(), 1);
    ASSERT_TRUE(lines[0].startsWith("nrFact=1007, err=")) << lines[0].toStdString();
    // Strips the fixed prefix, leaving only the error text, which must match err_incarcare
    // exactly.
    const QString err = lines[0].mid(QString("nrFact=1007, err=").size());
    EXPECT_FALSE(err.isEmpty());
    EXPECT_FALSE(err.contains("demo-access-token"));
    // The failed upload leaves data_incarcare and index_incarcare null and stores the error in the
    // upload record.
    EXPECT_EQ(db->scalar("select coalesce(data_incarcare, '<null>') || '|' || coalesce(index_incarcare, '<null>') "
                         "|| '|' || err_incarcare from anaf_e_fact where nr_doc = '1007'"),
              "<null>|<null>|" + err);
    // re-read in every case: without an index the document leaves the list
    EXPECT_EQ(rx->dsDocFactParamExt->rowCount(), 0);
}
