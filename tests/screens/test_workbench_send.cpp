// The e-invoice workbench: the two windows, search, sending one and all
// invoices, the state checks, validation and the token test, in both modes.

#include "test_workbench_fixture.h"

#include "u_fAdresaLivrare.h"
#include "u_fDocEfact.h"
#include "u_fRetransmitereXML.h"

#include <QRegularExpression>
#include <QKeyEvent>
#include <QLineEdit>

#include "workbench_link.h"

// Each TEST_P runs twice, named with the suffix "Certificate" (false) or "Token" (true). TEST_F
// tests run once and use both windows directly.
INSTANTIATE_TEST_SUITE_P(Modes, WorkbenchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Token" : "Certificate"; });

using Button = nax::ui::Button;

namespace {

// The window texts are compared word for word with ui->questions and ui->errors, so any change in
// a window's wording must also be made here.
const QString kAnterior =
    "Factura trimisa anterior la ANAF, vedeti \"Mesaje descarcate la factura\". Sunteti siguri ca doriti sa "
    "transmiteti?";
const QString kModificat =
    "Ati modificat bifa \"Part.Extern\" (partener din afara Romaniei), sunteti siguri ca doriti sa transmiteti?";
const QString kCuExtern =
    "Factura se trimite cu \"Part.Extern\" (partener din afara Romaniei), sunteti sigur ca doriti sa transmiteti";
// The error used when sending is refused because the stored upload index or state does not allow a
// resend.
const QString kNuNok =
    "Factura nu are index de incarcare sau are index de incarcare si stare diferita de \"nok\", nu se transmite.";

}  // namespace

// ---------------------------------------------------------------- the two windows

TEST_F(WorkbenchTest, BothWindowsAreSeparateInstancesWithTheirModesControls)
{
    // Written as a TEST_F because it inspects the two windows side by side rather than one per
    // mode.
    EXPECT_EQ(cert->windowTitle(), "feFact");
    EXPECT_EQ(token->windowTitle(), "feFactApi");
    EXPECT_EQ(cert->objectName(), "feFact");
    EXPECT_EQ(token->objectName(), "feFactApi");

    // token-mode-only buttons
    EXPECT_EQ(cert->findChild<QPushButton*>("ButtonTesteazaToken"), nullptr);
    // findChild returns nullptr because these buttons exist only in the token-mode window.
    EXPECT_EQ(cert->findChild<QPushButton*>("Button3"), nullptr);
    // ASSERT rather than EXPECT, so the lines below never dereference a missing button.
    ASSERT_NE(token->findChild<QPushButton*>("ButtonTesteazaToken"), nullptr);
    ASSERT_NE(token->findChild<QPushButton*>("Button3"), nullptr);
    EXPECT_EQ(token->ButtonTesteazaToken->text(), "Testeaza token");
    EXPECT_EQ(token->Button3->text(), "Retransmite fara EXT");
    EXPECT_EQ(cert->ButtonValidareAPI->text(), "Validare XML");
    EXPECT_EQ(token->ButtonValidareAPI->text(), "Validare XML prin API");
    // Reads the header caption of a cxGrid4 column; the two modes spell these captions with
    // different capitals.
    auto cap = [](EfactWorkbench* w, const char* f) { return w->cxGrid4->caption(w->cxGrid4->columnOf(f)); };
    EXPECT_EQ(cap(cert.get(), "cod_nc"), "codNC");
    EXPECT_EQ(cap(cert.get(), "cod_cpv"), "codCPV");
    EXPECT_EQ(cap(token.get(), "cod_nc"), "codNc");
    EXPECT_EQ(cap(token.get(), "cod_cpv"), "codCpv");

    // shared captions
    for (EfactWorkbench* w : {static_cast<EfactWorkbench*>(cert.get()), static_cast<EfactWorkbench*>(token.get())}) {
        EXPECT_EQ(w->ButtonCauta->text(), "Cauta");
        EXPECT_EQ(w->ButtonTrimiteXmlFact->text(), "Transmitere XML");
        EXPECT_EQ(w->ButtonTrimiteXmlFactTot->text(), "Transmitere XML");
        EXPECT_EQ(w->ButtonVerifStatusFact->text(), "Verificare stare");
        EXPECT_EQ(w->ButtonVerifStatusTot->text(), "Verificare stari");
        EXPECT_EQ(w->cxCheckBoxPartExtern->text(), "Part. Extern");
        EXPECT_EQ(w->GroupBox1->title(), " Actiuni pe toate facturile ");
        EXPECT_EQ(w->GroupBox2->title(), " Actiuni pe factura curenta ");
        EXPECT_EQ(w->ComboBoxMediu->currentText(), "prod");
        // The default search range is the last seven days up to today; the date-reset test relies
        // on the same defaults.
        EXPECT_EQ(w->cxDateEditDataIncep->date(), QDate::currentDate().addDays(-7));
        EXPECT_EQ(w->cxDateEditDataSfarsit->date(), QDate::currentDate());
        EXPECT_TRUE(w->LabelPathSaveFile->text().isEmpty());
        EXPECT_EQ(w->cxGrid1->caption(w->cxGrid1->columnOf("motiv_netransmitere")), "motivNetransmitere");
        EXPECT_FALSE(w->dsDoc->isOpen());
        EXPECT_FALSE(w->cxGrid3->options().filterRow);
        EXPECT_TRUE(w->cxGrid1->options().filterRow);
        EXPECT_TRUE(w->cxGrid1->options().groupPanel);
        EXPECT_FALSE(w->cxGrid4->options().groupPanel);
        // the hidden tabs and buttons exist but are not shown
        EXPECT_FALSE(w->PageControlMain->isTabVisible(w->PageControlMain->indexOf(w->TabSheetListaMesaje)));
        EXPECT_FALSE(
            w->PageControlMain->isTabVisible(w->PageControlMain->indexOf(w->TabSheetAutofacturiEmiseDeBenef)));
        EXPECT_TRUE(w->PageControlMain->isTabVisible(w->PageControlMain->indexOf(w->TabSheetFacturi)));
        EXPECT_TRUE(w->ButtonGetInfAnaf->isHidden());
        EXPECT_TRUE(w->ButtonGetInfAnafTot->isHidden());
        EXPECT_FALSE(w->PageControl1->isTabVisible(1));
    }

    // each window has its own memo, check box and queries
    EXPECT_NE(cert->Memo1, token->Memo1);
    // Each window is changed on its own so the checks below can show that nothing crosses over to
    // the other window.
    cert->Memo1->appendLine("numai aici");
    cert->cxCheckBoxPartExtern->setChecked(true);
    token->cxCheckBoxPartExtern->setChecked(false);
    EXPECT_TRUE(token->Memo1->lines().isEmpty());
    EXPECT_TRUE(cert->cxCheckBoxPartExtern->isChecked());
    cert->ButtonCauta->click();
    EXPECT_TRUE(cert->dsDoc->isOpen());
    EXPECT_FALSE(token->dsDoc->isOpen());
    // Button1 clears only its own window's log. The token window's click leaves the cert log
    // intact, and the cert window's click then empties it.
    token->Button1->click();
    EXPECT_EQ(cert->Memo1->lines(), QStringList{"numai aici"});
    cert->Button1->click();
    EXPECT_TRUE(cert->Memo1->lines().isEmpty());

    // the detail editors follow the workbench activated last
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(token.get(), &activate);
    EXPECT_EQ(nax::screens::activeWorkbenchDoc(), token->dsDoc);
    QCoreApplication::sendEvent(cert.get(), &activate);
    EXPECT_EQ(nax::screens::activeWorkbenchDoc(), cert->dsDoc);

    // Enter in a date editor runs "Cauta", the window's default button
    token->cxDateEditDataIncep->setDate(QDate::currentDate().addDays(-3));
    // Return in the date editor triggers Cauta, the default button. That the search ran is shown
    // by dsDoc being open with pDataIncep set to the date just typed.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(token->cxDateEditDataIncep, &enter);
    EXPECT_TRUE(token->dsDoc->isOpen());
    EXPECT_EQ(token->dsDoc->param("pDataIncep").toDate(), QDate::currentDate().addDays(-3));
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
}

// ---------------------------------------------------------------- search and dates

TEST_P(WorkbenchTest, SearchFillsTheGridForTheRangeAndTheDetailsFollow)
{
    // The range runs from the date of 1003 to the date of 1001. The expected list is built from
    // the view with the same ordering (date, type, number, all descending), so the grid must show
    // rows in exactly that order.
    const QDate from = dateOf("1003"), to = dateOf("1001");
    wb()->cxDateEditDataIncep->setDate(from);
    wb()->cxDateEditDataSfarsit->setDate(to);
    search();
    const QStringList expected =
        db->scalar("select string_agg(nr_doc, ',' order by data_doc desc, tip_doc desc, nr_doc desc) "
                   "from view_efact_doc_de_trimis where data_doc between $1 and $2",
                   {from.toString(Qt::ISODate), to.toString(Qt::ISODate)})
            .split(',');
    EXPECT_EQ(shownNumbers(), expected);
    // Checks the seeded data: 1002 falls inside the range and 1007 outside it.
    EXPECT_TRUE(expected.contains("1002"));
    EXPECT_FALSE(expected.contains("1007"));

    // lines and answers follow the current document; the payments stay closed
    select("1001");
    // The detail datasets follow the current row: 1001 has three lines and its stored upload
    // error.
    EXPECT_EQ(wb()->dsDocPoz->rowCount(), 3);
    EXPECT_FALSE(wb()->cxCheckBoxPartExtern->isChecked());
    EXPECT_EQ(wb()->cxDBMemoErrIncarcare->toPlainText(), "errHttpAnaf: 503 Service Unavailable");
    select("2001");
    EXPECT_EQ(wb()->cxDBMemoErrIncarcare->toPlainText(), "");
    ASSERT_GE(wb()->dsDocPoz->rowCount(), 1);
    EXPECT_EQ(wb()->dsDocPoz->asString("nr_doc"), "2001");
    // The box is set from the partner's country each time the current row changes.
    EXPECT_TRUE(wb()->cxCheckBoxPartExtern->isChecked());  // a German partner
    select("1002");
    ASSERT_EQ(wb()->dsAnafEFactMsg->rowCount(), 1);
    EXPECT_EQ(wb()->dsAnafEFactMsg->asString("index_incarcare"), "5001000002");
    // Selecting rows does not open the payments dataset.
    EXPECT_FALSE(wb()->dsDocFin->isOpen());

    // a second search with a new range replaces the rows
    wb()->cxDateEditDataIncep->setDate(dateOf("1004"));
    wb()->cxDateEditDataSfarsit->setDate(dateOf("1004"));
    // A one-day range: each row shown must carry that date, so no rows from the first search
    // remain.
    wb()->ButtonCauta->click();
    for (const QString& nr : shownNumbers()) EXPECT_EQ(dateOf(nr), dateOf("1004")) << nr.toStdString();
}

// Run once, on the certificate window only.
TEST_F(WorkbenchTest, StartDateBefore2022IsRefusedAndBothDatesReset)
{
    auto* w = cert.get();
    w->cxDateEditDataSfarsit->setDate(QDate(2021, 6, 1));  // the end date is not checked
    w->cxDateEditDataIncep->setDate(QDate(2022, 1, 1));
    // The date check runs on editingFinished, so the signal is emitted by hand after setDate.
    Q_EMIT w->cxDateEditDataIncep->editingFinished();
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_EQ(w->cxDateEditDataIncep->date(), QDate(2022, 1, 1));
    EXPECT_EQ(w->cxDateEditDataSfarsit->date(), QDate(2021, 6, 1));

    // One day before the limit is refused: an error is shown and both dates go back to today minus
    // seven and today.
    w->cxDateEditDataIncep->setDate(QDate(2021, 12, 31));
    Q_EMIT w->cxDateEditDataIncep->editingFinished();
    EXPECT_EQ(ui->errors, QStringList{"Nu se poate alege o data mai mica de 01.01.2022"});
    EXPECT_EQ(w->cxDateEditDataIncep->date(), QDate::currentDate().addDays(-7));
    EXPECT_EQ(w->cxDateEditDataSfarsit->date(), QDate::currentDate());

    // the hidden self-invoice start date resets the dates of "Facturi", not its own
    ui->clear();
    w->cxDateEditDataSfarsit->setDate(QDate(2023, 3, 3));
    // The hidden start-date editor keeps its own date and resets only the end date of the
    // "Facturi" tab.
    w->cxDateEditDtIncep->setDate(QDate(2020, 5, 5));
    Q_EMIT w->cxDateEditDtIncep->editingFinished();
    EXPECT_EQ(ui->errors, QStringList{"Nu se poate alege o data mai mica de 01.01.2022"});
    EXPECT_EQ(w->cxDateEditDataSfarsit->date(), QDate::currentDate());
    EXPECT_EQ(w->cxDateEditDtIncep->date(), QDate(2020, 5, 5));
}

// ---------------------------------------------------------------- send one

TEST_P(WorkbenchTest, SendOneUploadsTheCurrentInvoiceAndRecordsTheIndexInProd)
{
    search();
    select("1001");
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(ui->questions.isEmpty());  // a Romanian partner: nothing asked
    const QJsonArray up = uploads();
    ASSERT_EQ(up.size(), 1);
    EXPECT_EQ(numberOf(up[0]), "1001");
    // The cif comes from glEuCuiNum, set in SetUp. A Romanian partner sends no "extern" parameter.
    EXPECT_EQ(queryOf(up[0]).value("cif").toString(), "12345674");
    EXPECT_EQ(queryOf(up[0]).value("standard").toString(), "UBL");
    EXPECT_FALSE(queryOf(up[0]).contains("extern"));
    const QString index = recordOf("1001", "index_incarcare");
    // The first upload in a test gets 5001000001 from the sandbox, and other tests rely on the
    // same number.
    EXPECT_EQ(index, "5001000001");
    const QStringList m = memo();
    // Two entries are logged: the index line, then the content line with the XML answer, which
    // entries() keeps as one entry.
    ASSERT_EQ(m.size(), 2);
    EXPECT_EQ(m[0], "nrFact=1001, a primit indexIncarcare=5001000001");
    EXPECT_TRUE(m[1].startsWith("nrFact=1001, content=<?xml")) << m[1].toStdString();
    // the list was refreshed: same document current, its index shown, now "sent before"
    EXPECT_EQ(wb()->dsDoc->asString("nr_doc"), "1001");
    EXPECT_EQ(wb()->dsDoc->asString("index_incarcare"), "5001000001");
    EXPECT_EQ(wb()->dsDoc->asString("motiv_netransmitere"), "Factura trimisa anterior (ANAF)");
}

TEST_P(WorkbenchTest, SendOneInTestRecordsNothingAndLogsAnEmptyIndex)
{
    // In the test environment the upload happens, but no anaf_e_fact row is written and the index
    // in the log is empty.
    search("test");
    select("1009");
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_FALSE(hasRecord("1009"));
    ASSERT_EQ(memo().size(), 2);
    EXPECT_EQ(memo()[0], "nrFact=1009, a primit indexIncarcare=");
}

TEST_P(WorkbenchTest, ForeignPartnerIsAskedAndSentWithTheFlag)
{
    search();
    select("2001");
    ASSERT_TRUE(wb()->cxCheckBoxPartExtern->isChecked());
    // The fake dialogs answer questions in order from ui->answers. Here Cancel answers the
    // foreign-partner question, whose default is Yes. Nothing is uploaded and nothing is logged.
    ui->answers << Button::Cancel;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(ui->questions.size(), 1);
    EXPECT_EQ(ui->questions[0].text, kCuExtern);
    EXPECT_EQ(ui->questions[0].defaultButton, Button::Yes);
    EXPECT_EQ(uploads().size(), 0);
    EXPECT_TRUE(memo().isEmpty());

    ui->clear();
    // After Yes the upload carries extern=DA.
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_EQ(queryOf(uploads()[0]).value("extern").toString(), "DA");
}

TEST_P(WorkbenchTest, ChangedForeignFlagAsksAndCancelRestoresTheBox)
{
    search();
    select("1001");
    ASSERT_FALSE(wb()->cxCheckBoxPartExtern->isChecked());
    // Ticking the box on a Romanian partner asks kModificat, and Cancel unticks the box again.
    wb()->cxCheckBoxPartExtern->setChecked(true);
    ui->answers << Button::Cancel;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(ui->questions.size(), 1);
    EXPECT_EQ(ui->questions[0].text, kModificat);
    EXPECT_EQ(ui->questions[0].defaultButton, Button::Yes);
    EXPECT_FALSE(wb()->cxCheckBoxPartExtern->isChecked());
    EXPECT_EQ(uploads().size(), 0);

    // Yes sends with the box as the operator set it, and asks nothing more
    ui->clear();
    // The box is ticked again because Cancel cleared it. After Yes only this one question is
    // asked, not the foreign-partner question as well.
    wb()->cxCheckBoxPartExtern->setChecked(true);
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(ui->questions.size(), 1);
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_EQ(queryOf(uploads()[0]).value("extern").toString(), "DA");
    // the refresh set the box back from the country
    EXPECT_FALSE(wb()->cxCheckBoxPartExtern->isChecked());
}

TEST_P(WorkbenchTest, CancelledOrUnprintedInvoiceIsRefusedAndNothingSent)
{
    search();
    // Each case shows exactly one error and uploads nothing.
    struct Case {
        QString nr, error;
    } cases[] = {{"1005", "Factura este anulata"}, {"1006", "Factura nu este listata"}};
    for (const Case& c : cases) {
        ui->clear();
        select(c.nr);
        wb()->ButtonTrimiteXmlFact->click();
        EXPECT_EQ(ui->errors, QStringList{c.error}) << c.nr.toStdString();
    }
    // a cancelled document is refused as cancelled even when it was never printed
    db->exec("update doc set data_anulare = now(), data_listare = null where nr_doc = '1001'");
    ui->clear();
    select("1001");
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(ui->errors, QStringList{"Factura este anulata"});
    EXPECT_EQ(uploads().size(), 0);
    EXPECT_TRUE(ui->questions.isEmpty());
    EXPECT_TRUE(memo().isEmpty());
}

TEST_P(WorkbenchTest, BeforeTheFirstSearch)
{
    // Before the first search dsDoc is closed, so sending one invoice stops with "Nu aveti
    // inregistrari.".
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(ui->errors, QStringList{"Nu aveti inregistrari."});
    ui->clear();
    // Checking all states logs its start line and separator, then reports one error.
    wb()->ButtonVerifStatusTot->click();
    EXPECT_EQ(memo(), (QStringList{"Incepe verificare stare", sep()}));
    EXPECT_EQ(ui->errors.size(), 1);
    ui->clear();
    // Sending all begins with the same state walk, so it logs the same start line and reports one
    // error too.
    wb()->ButtonTrimiteXmlFactTot->click();
    EXPECT_EQ(memo(), (QStringList{"Incepe verificare stare", sep()}));
    EXPECT_EQ(ui->errors.size(), 1);
    // the state check of the (absent) current document logs the operation's refusal
    ui->clear();
    // The single state check shows no dialog; the refusal goes to the log with an empty invoice
    // number.
    wb()->ButtonVerifStatusFact->click();
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_TRUE(memo().last().startsWith("nrFact=, err=")) << memo().last().toStdString();
    EXPECT_EQ(uploads().size(), 0);
}

TEST_P(WorkbenchTest, InvoiceSentBeforeAsksWithCancelAsDefault)
{
    search();
    // 1002 has index 5001000002 and the stored state "ok".
    select("1002");  // uploaded, state "ok"
    ui->answers << Button::Cancel;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(ui->questions.size(), 1);
    EXPECT_EQ(ui->questions[0].text, kAnterior);
    // The resend question defaults to Cancel, unlike the foreign-partner question, which defaults
    // to Yes.
    EXPECT_EQ(ui->questions[0].defaultButton, Button::Cancel);
    EXPECT_TRUE(ui->errors.isEmpty());
    // Cancel stops the send before any request reaches the sandbox.
    EXPECT_EQ(requests(host()).size(), 0);

    // Yes: state "ok" is refused without asking the authority
    ui->clear();
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    // A stored "ok" is final, so the send is refused without asking the authority for the state.
    EXPECT_EQ(ui->errors, QStringList{kNuNok});
    EXPECT_EQ(count("/stareMesaj"), 0);
    EXPECT_EQ(uploads().size(), 0);
}

TEST_P(WorkbenchTest, PendingInvoiceIsSentOnlyWhenItsRefreshedStateIsNok)
{
    // pending, the authority still processing: refused after the state request
    stateWillBe("5001000004", "in prelucrare");
    search();
    select("1004");
    // "vechi" is appended to show that the state check empties the log; it is one of the entry
    // prefixes, so it would form its own entry.
    wb()->Memo1->appendLine("vechi");
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(ui->errors, QStringList{kNuNok});
    // One state request is made and its answer is stored, but it does not allow a resend.
    EXPECT_EQ(count("/stareMesaj"), 1);
    EXPECT_EQ(uploads().size(), 0);
    EXPECT_EQ(recordOf("1004", "stare"), "in prelucrare");
    // the state check cleared the log
    EXPECT_EQ(memo(), (QStringList{"nrFact=1004, stare actualizata", memo().value(1)}));
    EXPECT_TRUE(memo().value(1).startsWith("nrFact=1004, content=<?xml"));

    // now refused by the authority: the state is stored and the invoice sent again
    ui->clear();
    // When the refreshed state is "nok" it is stored and the invoice is uploaded again. The new
    // index replaces the old one while the state stays "nok".
    stateWillBe("5001000004", "nok");
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_EQ(numberOf(uploads()[0]), "1004");
    EXPECT_EQ(recordOf("1004", "index_incarcare"), "5001000001");
    EXPECT_EQ(recordOf("1004", "stare"), "nok");  // kept until the next state query
    // The index line follows the state line and its content entry.
    EXPECT_EQ(memo().value(2), "nrFact=1004, a primit indexIncarcare=5001000001");
}

// "XML cu erori nepreluat de sistem": the authority did not take the invoice,
// so the corrected one may be sent, like after "nok".
TEST_P(WorkbenchTest, InvoiceNotTakenBySystemIsSentAgain)
{
    // This state is treated like "nok": once the state query stores it, the invoice is uploaded
    // again.
    const QString notTaken = "XML cu erori nepreluat de sistem";
    // pending; the state asked first turns it into the refusal
    stateWillBe("5001000004", notTaken);
    search();
    select("1004");
    ui->answers << Button::Yes;  // "sent before" while still pending
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_EQ(numberOf(uploads()[0]), "1004");
    EXPECT_EQ(recordOf("1004", "index_incarcare"), "5001000001");
    EXPECT_EQ(recordOf("1004", "stare"), notTaken);  // kept until the next state query

    // a document already in that state may be sent: the list gives no reason
    // and nothing is asked, by itself and by the sending of all
    db->exec("update anaf_e_fact set index_incarcare = '5001000004', stare = $1 where nr_doc = '1004'", {notTaken});
    stateWillBe("5001000004", notTaken);
    search();
    select("1004");
    EXPECT_TRUE(wb()->dsDoc->isNull("motiv_netransmitere"));
    ui->clear();
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(ui->questions.isEmpty());
    // Two uploads in total: the one from the first part of this test and this one.
    ASSERT_EQ(uploads().size(), 2);
    EXPECT_EQ(numberOf(uploads()[1]), "1004");

    // The row is reset again before sending all. mid(2) skips the two uploads already made, and
    // the index must change.
    db->exec("update anaf_e_fact set index_incarcare = '5001000004', stare = $1 where nr_doc = '1004'", {notTaken});
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    QStringList sent;
    for (const QJsonValue& u : uploads()) sent << numberOf(u);
    EXPECT_TRUE(sent.mid(2).contains("1004")) << sent.join(",").toStdString();
    EXPECT_NE(recordOf("1004", "index_incarcare"), "5001000004");
}

TEST_P(WorkbenchTest, PendingInvoiceStaysRefusedInTest)
{
    // In test the state is asked (one request) but not stored, so the stored "in prelucrare" still
    // refuses the send even though the answer is "nok".
    stateWillBe("5001000004", "nok");
    search("test");
    select("1004");
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(ui->errors, QStringList{kNuNok});
    EXPECT_EQ(count("/stareMesaj"), 1);
    EXPECT_EQ(uploads().size(), 0);
    EXPECT_EQ(recordOf("1004", "stare"), "in prelucrare");
}

TEST_P(WorkbenchTest, StateRefreshThatMovesTheCursorDoesNotChangeTheDocumentSent)
{
    // the operator's filter shows only pending documents: once 1004 turns "nok"
    // the refreshed list hides it and another document becomes current
    stateWillBe("5001000004", "nok");
    search();
    // The grid filter keeps only pending rows, so only 1004 is shown. 1002 is then set pending in
    // the database only, so the reload after 1004 turns "nok" shows 1002 in its place as the
    // current row.
    wb()->cxGrid1->setFilterText("stare", "prelucrare");
    ASSERT_EQ(shownNumbers(), QStringList{"1004"});
    db->exec("update anaf_e_fact set stare = 'in prelucrare' where nr_doc = '1002'");
    select("1004");
    ui->answers << Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(uploads().size(), 1);
    // The upload is still 1004 and 1002's record keeps its index, so the send uses the document
    // chosen before the reload.
    EXPECT_EQ(numberOf(uploads()[0]), "1004");
    EXPECT_EQ(recordOf("1002", "index_incarcare"), "5001000002");
}

TEST_P(WorkbenchTest, RaisedUploadErrorIsRecordedInProdOnly)
{
    // Runs in both environments. The 1009 record is deleted on each pass so that hasRecord
    // reflects only that pass, and a 503 is scripted on that environment's upload path.
    for (const QString env : {"prod", "test"}) {
        ui->clear();
        db->exec("delete from anaf_e_fact where nr_doc = '1009'");
        script(host(), "/" + env + "/FCTEL/rest/upload", 503, "indisponibil", "text/plain");
        search(env);
        select("1009");
        // The log is cleared so the only entry is this send's error line.
        wb()->Memo1->clear();
        wb()->ButtonTrimiteXmlFact->click();
        EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
        const QStringList m = memo();
        ASSERT_EQ(m.size(), 1) << m.join("\n").toStdString();
        EXPECT_TRUE(m[0].startsWith("nrFact=1009, err=")) << m[0].toStdString();
        // The error text after the prefix must be what prod stores in err_incarcare, with index
        // and date left null.
        const QString err = m[0].mid(QString("nrFact=1009, err=").size());
        EXPECT_FALSE(err.isEmpty());
        if (env == "prod") {
            EXPECT_EQ(recordOf("1009", "err_incarcare"), err);
            EXPECT_EQ(recordOf("1009", "index_incarcare"), "<null>");
            EXPECT_EQ(recordOf("1009", "data_incarcare"), "<null>");
        } else {
            EXPECT_FALSE(hasRecord("1009"));
        }
    }
}

TEST_P(WorkbenchTest, HttpFailureStatusIsLoggedInThreeLines)
{
    // An HTTP 400 gives three entries: the status code, the status text and the answer body.
    script(host(), "/prod/FCTEL/rest/upload", 400, "cerere gresita", "text/plain");
    search();
    select("1009");
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(memo(), (QStringList{"nrFact=1009, err. http, StatusCode=400",
                                   "nrFact=1009, err. http, StatusText=Bad Request",
                                   "nrFact=1009, content=cerere gresita"}));
}

// ---------------------------------------------------------------- send all, state of all

TEST_P(WorkbenchTest, SendAllReadsTheTokenOnceAndAgainAfterARefusal)
{
    // Only the token window carries a bearer token.
    if (!api()) GTEST_SKIP() << "token mode only";
    search();
    // onYield gets the running yield count. There is one yield per row walked by the state check
    // and then one per row sent, so shown + 2 is the yield before the second upload.
    const int shown = wb()->cxGrid1->visibleRowCount();
    // before the second upload the operator's token is renewed elsewhere, and
    // the authority refuses the token that upload carries
    ui->onYield = [&](int n) {
        if (n != shown + 2) return;
        // The stored token changes and the current row's upload path answers 401. That path is
        // upload for a company partner and uploadb2c otherwise.
        db->exec("update oauth2_client set at = 'tok-2' where at = 'demo-access-token'");
        const bool b2b = wb()->dsDoc->asBool("da_nu_persoana_juridica");
        sb->script(naxtest::Sandbox::Token, b2b ? "/prod/FCTEL/rest/upload" : "/prod/FCTEL/rest/uploadb2c", 401,
                   "{}", "application/json");
    };
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();

    QStringList carried;
    for (const QJsonValue& u : uploads()) carried << naxtest::requestHeader(u.toObject(), "Authorization");
    ASSERT_GE(carried.size(), 3);
    // The first two uploads carry the old token; the second is refused with 401. The token is then
    // read again, so the third and every later upload carries tok-2.
    EXPECT_EQ(carried.mid(0, 3), (QStringList{"Bearer demo-access-token", "Bearer demo-access-token", "Bearer tok-2"}));
    EXPECT_EQ(carried.count("Bearer tok-2"), carried.size() - 2);
    // the refused row went once more, with the stored token, and was recorded as sent
    const QString refused = numberOf(uploads()[1]);
    EXPECT_EQ(numberOf(uploads()[2]), refused);
    EXPECT_FALSE(memo().join("\n").contains("StatusCode=401"));
    EXPECT_NE(recordOf(refused, "index_incarcare"), "<null>");
    EXPECT_TRUE(memo().contains("nrFact=" + refused + ", a primit indexIncarcare=" + recordOf(refused, "index_incarcare")));
}

TEST_P(WorkbenchTest, SendAllUploadsTheShownSendableRowsInDisplayOrder)
{
    // 1003 stays refused ("nok"), 1004 stays pending, whatever the state check asks
    stateWillBe("5001000003", "nok");
    stateWillBe("5001000004", "in prelucrare");
    search();
    // Filtered to the Romanian client and sorted by number descending. The rows expected to be
    // sent are those shown with no reason against sending, in the same order.
    wb()->cxGrid1->setFilterText("partener", "client ro");
    wb()->cxGrid1->sortBy("nr_doc", Qt::DescendingOrder);
    const QStringList shown = shownNumbers();
    // the sendable rows among those shown, in the order shown
    QStringList expected;
    for (const QString& nr : shown)
        if (db->scalar("select motiv_netransmitere is null from view_efact_doc_de_trimis where nr_doc = $1", {nr}) ==
            "t")
            expected << nr;
    ASSERT_EQ(expected, (QStringList{"1010", "1003", "1001"}));
    // The box matches the current row's country before the send starts.
    ASSERT_TRUE(wb()->cxCheckBoxPartExtern->isChecked() == (wb()->dsDoc->asString("adr_cod_iso_tara") != "RO"));

    // at every yield the operator clicks another row and ticks the box; the buttons are disabled
    int disabledAtYield = 0;
    // At each yield the test checks that the buttons are disabled, then moves the cursor to the
    // first row and ticks the box. The checks below show that neither changes what is sent or adds
    // extern.
    ui->onYield = [&](int) {
        disabledAtYield += !wb()->ButtonTrimiteXmlFact->isEnabled() && !wb()->ButtonCauta->isEnabled();
        wb()->cxGrid1->setCurrentVisibleRow(0);
        wb()->cxCheckBoxPartExtern->setChecked(true);
    };
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(ui->questions.isEmpty());

    QStringList sent;
    for (const QJsonValue& u : uploads()) {
        sent << numberOf(u);
        EXPECT_FALSE(queryOf(u).contains("extern"));
    }
    EXPECT_EQ(sent, expected);
    // one yield per row walked by the state check, one per row sent
    EXPECT_EQ(ui->yields, shown.size() + expected.size());
    EXPECT_EQ(disabledAtYield, ui->yields);
    EXPECT_TRUE(wb()->ButtonTrimiteXmlFact->isEnabled());
    EXPECT_TRUE(wb()->ButtonCauta->isEnabled());
    // Only 1004 and 1003 are queried for their state.
    EXPECT_EQ(count("/stareMesaj"), 2);  // 1004 and 1003

    // the log, word for word (contents vary)
    const QStringList m = memo();
    QStringList expectedLog = {"Incepe verificare stare", sep(), "nrFact=1004, stare actualizata",
                               "nrFact=1003, stare actualizata", "Sfarsit verificare stare", sep(),
                               "Incepe transmitere XML facturi", sep()};
    // The header, then three entries per row sent (index, content, separator), then the two
    // closing entries.
    ASSERT_GE(m.size(), expectedLog.size() + 3 * 3 + 2);
    EXPECT_EQ(m.mid(0, expectedLog.size()), expectedLog);
    int at = expectedLog.size();
    for (const QString& nr : expected) {
        const QString idx = recordOf(nr, "index_incarcare");
        // A row the authority refused logs an empty index and has no stored index.
        if (idx != "<null>") EXPECT_EQ(m[at], "nrFact=" + nr + ", a primit indexIncarcare=" + idx);
        else EXPECT_EQ(m[at], "nrFact=" + nr + ", a primit indexIncarcare=");  // refused by the authority
        EXPECT_TRUE(m[at + 1].startsWith("nrFact=" + nr + ", content=")) << m[at + 1].toStdString();
        EXPECT_EQ(m[at + 2], sep());
        at += 3;
    }
    EXPECT_EQ(m.mid(at), (QStringList{"Sfarsit transmitere XML facturi", sep()}));
    EXPECT_EQ(recordOf("1001", "index_incarcare").left(7), "5001000");
}

TEST_P(WorkbenchTest, StateCheckOfAllStoresEveryState)
{
    // Checking all states stores both answers and clears the old "vechi" entry. Rows are walked in
    // grid order, so 1004 comes before 1003, with one yield per row shown.
    stateWillBe("5001000003", "ok");
    stateWillBe("5001000004", "nok");
    search();
    wb()->Memo1->appendLine("vechi");
    wb()->ButtonVerifStatusTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(memo(), (QStringList{"Incepe verificare stare", sep(), "nrFact=1004, stare actualizata",
                                   "nrFact=1003, stare actualizata", "Sfarsit verificare stare", sep()}));
    EXPECT_EQ(recordOf("1003", "stare"), "ok");
    EXPECT_EQ(recordOf("1004", "stare"), "nok");
    EXPECT_EQ(ui->yields, shownNumbers().size());
    // the list shows the stored states
    select("1004");
    EXPECT_EQ(wb()->dsDoc->asString("stare"), "nok");
}

TEST_P(WorkbenchTest, StateCheckOfAllLogsFailuresAndGoesOn)
{
    // The 404 reaches 1004, the first row asked. Its failure is logged as status code, content and
    // separator, and the walk goes on to store 1003.
    script(host(), "/prod/FCTEL/rest/stareMesaj", 404, "lipsa", "text/plain");
    stateWillBe("5001000003", "ok");
    search();
    wb()->ButtonVerifStatusTot->click();
    EXPECT_EQ(memo(), (QStringList{"Incepe verificare stare", sep(), "nrFact=1004, err. http, StatusCode=404",
                                   "nrFact=1004, content=lipsa", sep(), "nrFact=1003, stare actualizata",
                                   "Sfarsit verificare stare", sep()}));
}

// An answer of errors alone (a daily limit, no right on the CIF, an unknown
// index) is the authority refusing the question, not a state of the invoice.
TEST_P(WorkbenchTest, AStateRefusalNeverOverwritesAFinalStateAndIsQuoted)
{
    // This text must match the error message in the sample answer scripted below.
    const QString limit = "S-au facut deja 20 descarcari de mesaj in cursul zilei";
    const struct {
        const char* stored;  // nullptr: none yet
        bool final;
    } cases[] = {{nullptr, false},
                 {"in prelucrare", false},
                 {"Nu exista factura cu id_incarcare= 5001000004", false},  // an earlier refusal
                 {"ok", true},
                 {"nok", true},
                 {"XML cu erori nepreluat de sistem", true}};
    for (const auto& c : cases) {
        const QString stored = c.stored ? QString(c.stored) : QString();
        SCOPED_TRACE(c.stored ? c.stored : "<null>");
        // For the nullptr case the empty parameter becomes SQL NULL through nullif.
        db->exec("update anaf_e_fact set stare = nullif($1, '') where nr_doc = '1004'", {stored});
        sb->script(QJsonObject{{"host", host()}, {"path", "/prod/FCTEL/rest/stareMesaj"},
                               {"body_sample", "efactura-stare/stare_err_daily_limit.xml"}});
        search();
        select("1004");
        wb()->ButtonVerifStatusFact->click();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
        // token mode keeps the refusal as the state while there is no outcome to lose
        const bool stores = api() && !c.final;
        EXPECT_EQ(recordOf("1004", "stare"), stores ? limit : c.stored ? stored : "<null>");
        const QStringList m = memo();
        ASSERT_EQ(m.size(), 2) << m.join("\n").toStdString();
        // the line says what was stored, over what
        const QString replaced =
            c.stored ? " in locul starii \"" + stored + "\"" : QString(" (nu era salvata nicio stare)");
        EXPECT_EQ(m[0], stores ? "nrFact=1004, ANAF a refuzat interogarea; raspunsul ei a fost salvat ca stare" +
                                     replaced + ": " + limit
                               : "nrFact=1004, stare neactualizata: ANAF a refuzat cererea: " + limit);
        EXPECT_TRUE(m[1].startsWith("nrFact=1004, content=<?xml")) << m[1].toStdString();
    }

    // the walk alike, the authority's words cut and masked as every answer is
    const QString secret = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2VjcmV0";
    const QString longRefusal = "Cerere refuzata pentru " + secret + " " + QString(400, 'x');
    db->exec("update anaf_e_fact set stare = 'nok' where nr_doc = '1004'");
    stateWillBe("5001000003", "ok");
    // 1004 has the final state "nok", so the refusal leaves it unchanged, while 1003 still gets
    // "ok" from its own answer.
    script(host(), "/prod/FCTEL/rest/stareMesaj", 200,
           "<header xmlns=\"mfp:anaf:dgti:efactura:stareMesajFactura:v1\"><Errors errorMessage=\"" + longRefusal
               + "\"/></header>",
           "application/xml");  // the walk asks 1004 first
    search();
    wb()->ButtonVerifStatusTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(recordOf("1004", "stare"), "nok");
    EXPECT_EQ(recordOf("1003", "stare"), "ok");
    const QStringList m = memo();
    ASSERT_GE(m.size(), 4);
    EXPECT_EQ(m[3], "nrFact=1003, stare actualizata");
    // m[2] is the first entry after the start line and its separator, which is 1004's line.
    EXPECT_TRUE(m[2].startsWith("nrFact=1004, stare neactualizata: ANAF a refuzat cererea: Cerere refuzata pentru "
                                "Bearer ***"))
        << m[2].toStdString();
    EXPECT_FALSE(m[2].contains("eyJ"));
    // cut, with the whole length named
    EXPECT_TRUE(m[2].contains(QRegularExpression("x\\.\\.\\. \\(\\d+ caractere in total\\)$"))) << m[2].toStdString();
    EXPECT_LT(m[2].size(), 400);

    // a refusal stored by the walk, and a real state after it
    db->exec("update anaf_e_fact set stare = 'in prelucrare' where nr_doc in ('1003', '1004')");
    sb->script(QJsonObject{{"host", host()}, {"path", "/prod/FCTEL/rest/stareMesaj"},
                           {"body_sample", "efactura-stare/stare_err_daily_limit.xml"}});  // the walk asks 1004 first
    search();
    wb()->ButtonVerifStatusTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(memo(), (QStringList{"Incepe verificare stare", sep(),
                                   api() ? "nrFact=1004, ANAF a refuzat interogarea; raspunsul ei a fost salvat ca "
                                           "stare in locul starii \"in prelucrare\": " + limit
                                         : "nrFact=1004, stare neactualizata: ANAF a refuzat cererea: " + limit,
                                   "nrFact=1003, stare actualizata", "Sfarsit verificare stare", sep()}));
    EXPECT_EQ(recordOf("1004", "stare"), api() ? limit : "in prelucrare");
}

TEST_P(WorkbenchTest, AStateCheckOutsideProdSaysItStoredNothing)
{
    // In test the answer is not stored, for one invoice or for all, and the log line names the
    // environment chosen.
    stateWillBe("5001000004", "nok");
    search("test");
    select("1004");
    wb()->ButtonVerifStatusFact->click();
    EXPECT_EQ(recordOf("1004", "stare"), "in prelucrare");
    EXPECT_EQ(memo().value(0), "nrFact=1004, stare neactualizata: starea se memoreaza doar in mediul prod (mediul "
                               "ales: test)");
    wb()->ButtonVerifStatusTot->click();
    EXPECT_TRUE(memo().contains("nrFact=1004, stare neactualizata: starea se memoreaza doar in mediul prod (mediul "
                                "ales: test)"))
        << memo().join("\n").toStdString();
    EXPECT_FALSE(memo().join("\n").contains("stare actualizata"));
}

// ---------------------------------------------------------------- state of one, validation, others

TEST_P(WorkbenchTest, StateCheckOfOneClearsTheLogAndRefreshes)
{
    // The single state check clears the log, stores "ok" and reloads, so dsDoc shows the new
    // state.
    stateWillBe("5001000004", "ok");
    search();
    select("1004");
    wb()->Memo1->appendLine("vechi");
    wb()->ButtonVerifStatusFact->click();
    const QStringList m = memo();
    ASSERT_EQ(m.size(), 2);
    EXPECT_EQ(m[0], "nrFact=1004, stare actualizata");
    EXPECT_TRUE(m[1].startsWith("nrFact=1004, content=<?xml"));
    EXPECT_EQ(wb()->dsDoc->asString("stare"), "ok");

    // a document never uploaded: the refusal is logged and the log kept
    select("1009");
    wb()->ButtonVerifStatusFact->click();
    EXPECT_EQ(memo().size(), 3);
    EXPECT_EQ(memo().last(), "nrFact=1009, err=(" + op("GetStare_eFact") + ") Factura netransmisa la ANAF. ");
    EXPECT_TRUE(ui->errors.isEmpty());
}

TEST_P(WorkbenchTest, ValidationLines)
{
    // The first validation passes with the default answer. Then a "nok" answer is scripted on the
    // host this mode validates against: the token host in token mode, the public host otherwise.
    search();
    select("1001");
    wb()->ButtonValidareAPI->click();
    EXPECT_EQ(memo(), QStringList{"nrFact=1001, fisierul XML este valid"});
    const char* validHost = api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Public;
    script(validHost, "/prod/FCTEL/rest/validare/FACT1", 200, R"({"stare":"nok","Messages":[]})",
           "application/json");
    wb()->ButtonValidareAPI->click();
    // A failed validation quotes the raw answer after the operation name.
    EXPECT_EQ(memo().value(1), "nrFact=1001, fisierul XML nu este valid. (" + op("Validare_xml_eFact") +
                                   ") EROARE la validare: {\"stare\":\"nok\",\"Messages\":[]}");
    // Validation never uploads.
    EXPECT_EQ(count("/FCTEL/rest/upload"), 0);
    EXPECT_FALSE(hasRecord("1009"));
    EXPECT_TRUE(ui->errors.isEmpty());
}

TEST_F(WorkbenchTest, TokenTestAndMissingGrant)
{
    // The token test reports success as a message, not an error.
    token->ButtonTesteazaToken->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(ui->messages, QStringList{"Server ANAF functional, access token valid"});

    // without a grant every token-mode action fails before sending
    ui->clear();
    // Removing the service grant makes the token test fail and the send log an error. Only one
    // request ever reaches the token host, the first token test.
    db->exec("delete from oauth2_client_serviciu_em");
    token->ButtonTesteazaToken->click();
    EXPECT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->messages.isEmpty());
    token->ButtonCauta->click();
    token->cxGrid1->setFilterText("nr_doc", "1009");
    ASSERT_EQ(token->cxGrid1->visibleRowCount(), 1);
    token->cxGrid1->setCurrentVisibleRow(0);
    token->ButtonTrimiteXmlFact->click();
    EXPECT_TRUE(token->Memo1->lines().value(0).startsWith("nrFact=1009, err=")) << token->Memo1->lines().join("\n").toStdString();
    EXPECT_EQ(sb->requests(naxtest::Sandbox::Token).size(), 1);  // only the first token test
}

TEST_F(WorkbenchTest, ButtonsShowTheDetailScreens)
{
    // The detail screens are reached through globals, which are pointed at these local objects and
    // cleared before the locals are destroyed.
    TfDocEfact doc;
    TfAdresaLivrare adr;
    TfRetransmitereXML ret;
    fDocEfact = &doc;
    fAdresaLivrare = &adr;
    fRetransmitereXML = &ret;
    cert->ButtonAlteInf->click();
    cert->ButtonAdrLivr->click();
    token->Button3->click();
    EXPECT_TRUE(doc.isVisible());
    EXPECT_TRUE(adr.isVisible());
    EXPECT_TRUE(ret.isVisible());
    EXPECT_TRUE(ui->errors.isEmpty());
    fDocEfact = nullptr;
    fAdresaLivrare = nullptr;
    fRetransmitereXML = nullptr;
}
