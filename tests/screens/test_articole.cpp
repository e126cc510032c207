// The articles screen offscreen: both lists read the central nomenclatures
// through dblink from the company database, codes are picked from the CPV and
// NC lists, edits are written back to articol by the original key.

#include "anaf_fixture.h"
#include "fake_ui.h"

#include "u_fArticole.h"
#include "u_fGenCPV.h"
#include "u_fGenNC.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>

#include <memory>

namespace {

// Values of one field in the rows the grid shows, top to bottom, so a filter or sort is reflected.
QStringList shown(nax::kit::NaxGrid* g, const QString& field)
{
    QStringList out;
    for (int i = 0; i < g->visibleRowCount(); ++i) out << g->valueAt(i, field).toString();
    return out;
}

// Index of the first shown row whose articol equals the name, or -1 when no shown row has it.
int rowOf(nax::kit::NaxGrid* g, const QString& articol)
{
    for (int i = 0; i < g->visibleRowCount(); ++i)
        if (g->valueAt(i, "articol").toString() == articol) return i;
    return -1;
}

}  // namespace

// Builds the articles screen and both pick lists for each test and publishes them through the
// global pointers the screen reaches them by; TearDown nulls those pointers before freeing the
// forms and restores the database password some tests replace.
class ArticoleTest : public AnafTest {
protected:
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TfGenCPV> cpv;
    std::unique_ptr<TfGenNC> nc;
    std::unique_ptr<TfArticole> art;
    QTemporaryDir docs;
    // The password in force when the fixture was made, written back in TearDown after tests that
    // set a refused one.
    QByteArray m_password = naxtest::dbPassword().toUtf8();

    void SetUp() override
    {
        // The central nomenclature host and port must be in the environment before AnafTest::SetUp
        // reloads the settings, or the screen would read the old ones.
        qputenv("NAX_GEN_HOST", naxtest::pgHost().toUtf8());
        qputenv("NAX_GEN_PORT", QByteArray::number(naxtest::pgPort()));
        // Exports go to a temporary folder, which is also where the save dialog proposes its file
        // names.
        qputenv("NAX_DOCUMENTS_DIR", docs.path().toUtf8());
        AnafTest::SetUp();  // reads the settings again
        ui = std::make_unique<naxtest::FakeUi>();
        // Each global is set as soon as its form exists, so the screen's pick buttons find the CPV
        // and NC lists.
        cpv = std::make_unique<TfGenCPV>();
        fGenCPV = cpv.get();
        nc = std::make_unique<TfGenNC>();
        fGenNC = nc.get();
        art = std::make_unique<TfArticole>();
        fArticole = art.get();
    }

    void TearDown() override
    {
        // The globals are nulled before the forms they point to are freed, so no pointer outlives
        // its form.
        fArticole = nullptr;
        fGenCPV = nullptr;
        fGenNC = nullptr;
        art.reset();
        nc.reset();
        cpv.reset();
        ui.reset();
        // Only the password is written back; NAX_GEN_HOST and NAX_GEN_PORT are set again in every
        // SetUp.
        qputenv("NAX_DB_PASSWORD", m_password);
        nax::reloadSettings();
        AnafTest::TearDown();
    }

    // While the pick list is shown modally: filter, select the first row shown,
    // then "OK" (or close the window).
    void answerPick(QDialog* dlg, nax::kit::NaxGrid* grid, const QString& field, const QString& filter, bool ok)
    {
        // Queued with a zero delay so it runs inside the modal loop the pick button is about to
        // start; with the dialog as context the call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, dlg, [=] {
            grid->setFilterText(field, filter);
            // With no row left by the filter nothing is made current, so a later OK has nothing to
            // pick.
            if (grid->visibleRowCount() > 0) grid->setCurrentVisibleRow(0);
            if (ok) dlg->findChild<QPushButton*>("ButtonOK")->click();
            else dlg->close();
        });
    }

    QString dbValue(const QString& col, const QString& articol)
    {
        // One column of one stored article as text, with '<null>' standing for SQL NULL so it can
        // be compared as a string; the column name is put into the statement, the article goes as
        // $1.
        return db->scalar(QString("select coalesce(%1::text, '<null>') from articol where articol = $1").arg(col),
                          {articol});
    }

    // ASSERT_* here ends only this helper, not the calling test; on success the article is the
    // grid's current row and the dataset has followed it.
    void select(nax::kit::NaxGrid* g, const QString& articol)
    {
        const int r = rowOf(g, articol);
        ASSERT_GE(r, 0) << articol.toStdString();
        g->setCurrentVisibleRow(r);
        ASSERT_EQ(g->query()->asString("articol"), articol);
    }
};

TEST_F(ArticoleTest, ListsComeThroughDblinkWithCentralNames)
{
    // sold only on a document of another type, and a code the nomenclature lacks
    db->exec("insert into articol (articol, um, cod_cpv) values ('Numai aviz', 'buc', '99999999-9')");
    // Sold yesterday but only on an Aviz: the six-month list below still leaves it out, while the
    // full list shows it.
    db->exec("insert into doc (data_doc, tip_doc, nr_doc, partener, data_listare) "
             "values (current_date - 1, 'Aviz', 'A1', 'CLIENT RO SRL', now())");
    db->exec("insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, cant, pret) "
             "values (current_date - 1, 'Aviz', 'A1', 1, 'Numai aviz', 1, 1)");

    // Before any search the six-month tab is current and no export path is shown.
    EXPECT_EQ(art->PageControl1->currentWidget(), art->TabSheetArt6);
    EXPECT_EQ(art->PageControl1->tabText(0), "Articole Vandute in ultimele 6 luni");
    EXPECT_EQ(art->PageControl1->tabText(1), "Toate Articolele");
    EXPECT_TRUE(art->LabelPathSaveFileArt6->text().isEmpty());

    art->ButtonCautaArt6Luni->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Exact names and order; "Articol vechi", last sold 400 days ago, and "Numai aviz" are absent.
    EXPECT_EQ(shown(art->cxGrid1, "articol"),
              QStringList({"Hartie copiator A4", "Lamai", "Servicii consultanta IT"}));
    // the captions the operator sees
    QStringList captions;
    // The captions are the camelCase forms of the field names, in the order visibleColumns
    // returns.
    for (int c : art->cxGrid1->visibleColumns()) captions << art->cxGrid1->caption(c);
    EXPECT_EQ(captions, QStringList({"articol", "codEan", "codCpv", "denCpvRo", "codNc", "denNcRo",
                                     "riscEvaziune(eFact)", "riscEvaziune(eTransp)", "greutateBruta",
                                     "greutateNeta", "daNuStocabil", "discontinued", "um", "detaliuArticol"}));
    auto* g1 = art->cxGrid1;
    EXPECT_EQ(g1->valueAt(rowOf(g1, "Hartie copiator A4"), "den_cpv_ro").toString(), "Hârtie de imprimantă");
    EXPECT_EQ(g1->valueAt(rowOf(g1, "Hartie copiator A4"), "den_nc_ro").toString(),
              "Având o latură de 297 mm și cealaltă de 210 mm (format A4)");
    EXPECT_EQ(g1->valueAt(rowOf(g1, "Lamai"), "den_nc_ro").toString(), "Lămâi (Citrus limon, Citrus limonum)");
    // The service has no NC code, so its central name is null rather than empty.
    EXPECT_TRUE(g1->valueAt(rowOf(g1, "Servicii consultanta IT"), "den_nc_ro").isNull());

    art->ButtonCautaArtToate->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    auto* g2 = art->cxGrid2;
    // The full list shows one row per stored article, including those never sold.
    EXPECT_EQ(g2->visibleRowCount(), db->scalar("select count(*) from articol").toInt());
    EXPECT_GE(rowOf(g2, "Articol vechi"), 0);  // sold 400 days ago
    EXPECT_GE(rowOf(g2, "Numai aviz"), 0);
    EXPECT_EQ(g2->valueAt(rowOf(g2, "Numai aviz"), "cod_cpv").toString(), "99999999-9");
    // A code missing from the central CPV list still lists the article, with a null name.
    EXPECT_TRUE(g2->valueAt(rowOf(g2, "Numai aviz"), "den_cpv_ro").isNull());

    // the connection string is a parameter, never statement text
    for (auto* q : {art->dsArticole, art->dsArticoleUltimele6Luni}) {
        // Neither dataset's statement text holds the password or host; the connection details
        // travel as a parameter.
        EXPECT_FALSE(q->sql().contains("password")) << q->objectName().toStdString();
        EXPECT_FALSE(q->sql().contains("host=")) << q->objectName().toStdString();
    }
}

TEST_F(ArticoleTest, FailedDblinkReachesTheErrorBoxWithoutThePassword)
{
    // a password the central server refuses, with characters that need quoting
    const QString secret = "Zq7'xv\\Secret";
    qputenv("NAX_DB_PASSWORD", secret.toUtf8());
    nax::reloadSettings();
    EXPECT_TRUE(TfArticole::centralConnInfo().endsWith("password='Zq7\\'xv\\\\Secret'"));

    art->ButtonCautaArtToate->click();
    ASSERT_EQ(ui->errors.size(), 1);
    const QString err = ui->errors.first();
    // Either wording is accepted, depending on how the central server refuses.
    EXPECT_TRUE(err.contains("password authentication failed") || err.contains("could not establish connection"))
        << err.toStdString();
    EXPECT_FALSE(err.contains("Zq7")) << "the password leaked into the error text";
    // The failed open leaves the dataset closed, with nothing half-read.
    EXPECT_FALSE(art->dsArticole->isOpen());

    // the central server unreachable
    ui->clear();
    qputenv("NAX_DB_PASSWORD", m_password);
    // Nothing listens on port 1, so this time the connection itself fails, with the right
    // password.
    qputenv("NAX_GEN_PORT", "1");
    nax::reloadSettings();
    art->ButtonCautaArt6Luni->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors.first().contains("could not establish connection")) << ui->errors.first().toStdString();
}

TEST_F(ArticoleTest, CpvPickSetsCodeAndNameAndPostsOnRowMove)
{
    art->ButtonCautaArtToate->click();
    auto* g = art->cxGrid2;
    auto* q = art->dsArticole;
    select(g, "Articol vechi");

    // Answered before the button opens the modal list: the filter keeps codes matching 72253000
    // and the first one shown is taken.
    answerPick(cpv.get(), cpv->cxGrid1, "cod_cpv", "72253000", true);
    art->cxGrid2DBTableView1cod_cpvPropertiesButtonClick();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // The pick fills code and central name and leaves the row pending in Edit.
    EXPECT_EQ(q->state(), nax::db::Query::State::Edit);
    EXPECT_EQ(g->valueAt(rowOf(g, "Articol vechi"), "cod_cpv").toString(), "72253000-3");
    EXPECT_EQ(g->valueAt(rowOf(g, "Articol vechi"), "den_cpv_ro").toString(),
              "Servicii de asistență tehnică și servicii de consultanță");
    EXPECT_EQ(dbValue("cod_cpv", "Articol vechi"), "<null>");  // not written yet

    select(g, "Lamai");  // moving to another row posts
    EXPECT_EQ(dbValue("cod_cpv", "Articol vechi"), "72253000-3");
    EXPECT_EQ(q->state(), nax::db::Query::State::Browse);
    EXPECT_EQ(g->valueAt(rowOf(g, "Articol vechi"), "den_cpv_ro").toString(),
              "Servicii de asistență tehnică și servicii de consultanță");

    // the pick list kept its filter; closing it with the window button picks nothing
    EXPECT_EQ(cpv->cxGrid1->filterText("cod_cpv"), "72253000");
    answerPick(cpv.get(), cpv->cxGrid1, "cod_cpv", "", false);
    art->cxGrid2DBTableView1cod_cpvPropertiesButtonClick();
    EXPECT_EQ(q->state(), nax::db::Query::State::Browse);
    // Lamai keeps its stored code, so closing the window wrote nothing.
    EXPECT_EQ(dbValue("cod_cpv", "Lamai"), "03222000-3");

    // "OK" while the filter hides every row picks nothing either
    answerPick(cpv.get(), cpv->cxGrid1, "cod_cpv", "no-such-code", true);
    art->cxGrid2DBTableView1cod_cpvPropertiesButtonClick();
    EXPECT_EQ(q->state(), nax::db::Query::State::Browse);
}

TEST_F(ArticoleTest, NcPickIsUndoneByEscapeAndWrittenByPost)
{
    art->ButtonCautaArt6Luni->click();
    auto* g = art->cxGrid1;
    auto* q = art->dsArticoleUltimele6Luni;
    select(g, "Lamai");

    answerPick(nc.get(), nc->cxGrid1, "cod_nc", "17019910", true);
    // ButtonEdit opens the NC pick for the current row.
    art->ButtonEdit();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(g->valueAt(rowOf(g, "Lamai"), "cod_nc").toString(), "17019910");
    EXPECT_EQ(g->valueAt(rowOf(g, "Lamai"), "den_nc_ro").toString(), "Zahăr alb");

    // Escape in the grid cancels the pending edit, bringing back the old code and its name; the
    // database never saw the pick.
    QTest::keyClick(g->view(), Qt::Key_Escape);
    EXPECT_EQ(q->state(), nax::db::Query::State::Browse);
    EXPECT_EQ(g->valueAt(rowOf(g, "Lamai"), "cod_nc").toString(), "08055010");
    EXPECT_EQ(g->valueAt(rowOf(g, "Lamai"), "den_nc_ro").toString(), "Lămâi (Citrus limon, Citrus limonum)");
    EXPECT_EQ(dbValue("cod_nc", "Lamai"), "08055010");

    // picked again and posted with the navigator
    answerPick(nc.get(), nc->cxGrid1, "cod_nc", "17019910", true);
    art->ButtonEdit();
    // The navigator's post button, found by its object name.
    g->navigator()->findChild<QToolButton*>("navPost")->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(dbValue("cod_nc", "Lamai"), "17019910");
    EXPECT_EQ(g->valueAt(rowOf(g, "Lamai"), "den_nc_ro").toString(), "Zahăr alb");
}

TEST_F(ArticoleTest, RenamedArticleKeepsItsRowAndAVanishedRowIsReported)
{
    art->ButtonCautaArtToate->click();
    auto* g = art->cxGrid2;
    auto* q = art->dsArticole;
    select(g, "Lamai");
    // Renaming changes the key itself; the update finds the row by the name it had when read, so
    // no second row appears and the old name is gone.
    q->setValue("articol", "Lamai bio");
    q->setValue("um", "kg");
    q->post();
    EXPECT_EQ(db->scalar("select count(*) from articol where articol = 'Lamai'"), "0");
    EXPECT_EQ(dbValue("um", "Lamai bio"), "kg");
    EXPECT_EQ(dbValue("cod_nc", "Lamai bio"), "08055010");  // the rest of the row kept
    EXPECT_EQ(q->asString("articol"), "Lamai bio");
    // The central name read with the row is still on the dataset after the post.
    EXPECT_EQ(q->asString("den_cpv_ro"), "Fructe și nuci");

    // someone else deleted the article meanwhile: the post says so and the change stays pending
    select(g, "Articol vechi");
    // Deleted directly in the database, behind the screen's back, while the row is still shown.
    db->exec("delete from doc_poz where articol = 'Articol vechi'");
    db->exec("delete from articol where articol = 'Articol vechi'");
    q->setValue("um", "set");
    g->navigator()->findChild<QToolButton*>("navPost")->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors.first().startsWith("Inregistrarea nu mai exista in baza de date"))
        << ui->errors.first().toStdString();
    // The refused post leaves the change pending in Edit rather than dropping it.
    EXPECT_EQ(q->state(), nax::db::Query::State::Edit);
}

TEST_F(ArticoleTest, TypedCellIsPostedByTheNavigatorAndKeptPendingOnClose)
{
    // Shown and on the all-articles tab, so the view receives real key events.
    art->show();
    art->PageControl1->setCurrentIndex(1);
    art->ButtonCautaArtToate->click();
    auto* g = art->cxGrid2;
    auto* q = art->dsArticole;
    select(g, "Lamai");
    // typed the way the operator does: the first key opens the cell's editor
    auto typeInto = [&](const QString& field, const QString& text) {
        // The first key goes to the view and opens the cell's editor; only then does indexWidget
        // return it, and the rest of the text is typed there.
        QTableView* v = g->view();
        v->setCurrentIndex(v->model()->index(rowOf(g, "Lamai"), g->columnOf(field)));
        QTest::keyClicks(v, text.left(1));
        QWidget* e = v->indexWidget(v->currentIndex());
        ASSERT_NE(e, nullptr);
        QTest::keyClicks(e, text.mid(1));
    };
    auto* post = g->navigator()->findChild<QToolButton*>("navPost");

    typeInto("um", "kg");
    EXPECT_EQ(q->state(), nax::db::Query::State::Edit);
    // Typing alone puts the dataset in Edit, which enables the post button.
    EXPECT_TRUE(post->isEnabled());
    post->click();
    EXPECT_EQ(dbValue("um", "Lamai"), "kg");
    EXPECT_EQ(q->state(), nax::db::Query::State::Browse);

    // closing the screen keeps what was typed as the row's pending change
    typeInto("um", "set");
    // Closing with the editor open moves its text into the dataset but not into the database.
    art->close();
    EXPECT_EQ(q->state(), nax::db::Query::State::Edit);
    EXPECT_EQ(q->asString("um"), "set");
    EXPECT_EQ(dbValue("um", "Lamai"), "kg");
    art->show();
    post->click();
    EXPECT_EQ(dbValue("um", "Lamai"), "set");

    // the navigator's move to the next row writes the open cell as well
    select(g, "Lamai");
    typeInto("um", "buc");
    // navNext writes the open editor into the row before moving, and the move posts it.
    g->navigator()->findChild<QToolButton*>("navNext")->click();
    EXPECT_EQ(dbValue("um", "Lamai"), "buc");
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
}

TEST_F(ArticoleTest, ExportNeedsASearchThenWritesAndSetsTheLabel)
{
    // With no search yet the export refuses with the "press Cauta" message and opens no dialog.
    art->ButtonExportExcelArt6->click();
    EXPECT_EQ(ui->errors, QStringList({"Apasati butonul \"Cauta\"."}));
    EXPECT_TRUE(ui->fileDialogs.isEmpty());

    ui->clear();
    art->ButtonCautaArt6Luni->click();
    // An empty name from the fake file dialog means cancel: no message and no path label follow.
    ui->files.enqueue("");  // cancelled
    art->ButtonExportExcelArt6->click();
    EXPECT_TRUE(ui->messages.isEmpty());
    EXPECT_TRUE(art->LabelPathSaveFileArt6->text().isEmpty());

    const QString path = docs.filePath("art6.xlsx");
    ui->files.enqueue(path);
    art->ButtonExportExcelArt6->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Two dialogs so far: the cancelled one and this one.
    ASSERT_EQ(ui->fileDialogs.size(), 2);
    // The proposed path is the documents folder plus a fixed name for each tab.
    EXPECT_EQ(ui->fileDialogs.last().initialPath, docs.filePath("ArticoleVanduteInUltimele6Luni.xlsx"));
    EXPECT_EQ(ui->fileDialogs.last().filter, "*.xlsx");
    EXPECT_TRUE(QFileInfo(path).size() > 0);
    EXPECT_EQ(art->LabelPathSaveFileArt6->text(), path);
    EXPECT_EQ(ui->messages, QStringList({"Fisierul a fost exportat."}));
    EXPECT_TRUE(art->LabelPathSaveFileArtToate->text().isEmpty());

    // Clicking the path label opens the exported file through the shell, in hidden mode.
    QTest::mouseClick(art->LabelPathSaveFileArt6, Qt::LeftButton);
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens.first().target, path);
    EXPECT_EQ(ui->shellOpens.first().mode, nax::ui::ShowMode::Hidden);

    // the other tab proposes its own name
    art->ButtonCautaArtToate->click();
    ui->files.enqueue("");
    art->ButtonExportExcelArtToate->click();
    EXPECT_EQ(ui->fileDialogs.last().initialPath, docs.filePath("ToateArticolele.xlsx"));
}

// A re-read ("Cauta" or the navigator's refresh) saves a picked code first;
// a post the database refuses stops the re-read and keeps the pick pending.
TEST_F(ArticoleTest, ReReadPostsAPickedCodeOrStopsWhenThePostIsRefused)
{
    auto* g = art->cxGrid2;
    auto* q = art->dsArticole;
    // Both ways of re-reading, each tried on its own article so every pass starts with a code not
    // yet written.
    const QList<std::pair<const char*, std::function<void()>>> reReads = {
        {"Cauta", [&] { art->ButtonCautaArtToate->click(); }},
        {"navRefresh", [&] { g->navigator()->findChild<QToolButton*>("navRefresh")->click(); }},
    };
    const QStringList articles = {"Articol vechi", "Hartie copiator A4"};
    art->ButtonCautaArtToate->click();
    for (int i = 0; i < reReads.size(); ++i) {
        SCOPED_TRACE(reReads[i].first);
        const QString a = articles[i];
        select(g, a);
        answerPick(cpv.get(), cpv->cxGrid1, "cod_cpv", "72253000", true);
        art->cxGrid2DBTableView1cod_cpvPropertiesButtonClick();
        // The pick leaves the row pending in Edit, which the re-read then has to deal with.
        ASSERT_EQ(q->state(), nax::db::Query::State::Edit);

        reReads[i].second();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
        // The pick reached the database before the re-read, and the re-read rows carry the central
        // name again.
        EXPECT_EQ(dbValue("cod_cpv", a), "72253000-3");
        EXPECT_EQ(q->state(), nax::db::Query::State::Browse);
        EXPECT_EQ(g->valueAt(rowOf(g, a), "den_cpv_ro").toString(),
                  "Servicii de asistență tehnică și servicii de consultanță");
    }

    // the article deleted behind the screen: the post is refused and nothing is re-read
    for (const auto& [name, reRead] : reReads) {
        SCOPED_TRACE(name);
        ui->clear();
        select(g, "Lamai");
        answerPick(cpv.get(), cpv->cxGrid1, "cod_cpv", "72253000", true);
        art->cxGrid2DBTableView1cod_cpvPropertiesButtonClick();
        // Lamai is deleted after the pick, so the post the re-read starts with finds no row.
        db->exec("delete from doc_poz where articol = 'Lamai'");
        db->exec("delete from articol where articol = 'Lamai'");
        reRead();
        ASSERT_EQ(ui->errors.size(), 1);
        EXPECT_TRUE(ui->errors.first().startsWith("Inregistrarea nu mai exista in baza de date"))
            << ui->errors.first().toStdString();
        EXPECT_EQ(q->state(), nax::db::Query::State::Edit);
        EXPECT_EQ(q->asString("articol"), "Lamai");
        EXPECT_EQ(q->asString("cod_cpv"), "72253000-3");
        // Cancel drops the pending pick, so the next pass starts from Browse.
        q->cancel();
    }
}

TEST_F(ArticoleTest, TextCellsRefuseWhatTheirColumnCannotHoldAndARefusedPostNamesTheFieldInRomanian)
{
    art->show();
    art->PageControl1->setCurrentIndex(1);
    art->ButtonCautaArtToate->click();
    auto* g = art->cxGrid2;
    auto* q = art->dsArticole;
    auto* post = g->navigator()->findChild<QToolButton*>("navPost");
    QTableView* v = g->view();

    // 25 digits pasted into codEan (varchar(20)): refused whole, never cut, and said
    select(g, "Lamai");
    // edit() opens the cell's editor directly, without a key press.
    v->setCurrentIndex(v->model()->index(rowOf(g, "Lamai"), g->columnOf("cod_ean")));
    v->edit(v->currentIndex());
    auto* e = qobject_cast<QLineEdit*>(v->indexWidget(v->currentIndex()));
    ASSERT_NE(e, nullptr);
    const QString before = e->text();
    e->selectAll();
    // 25 characters, five more than the varchar(20) column holds.
    QGuiApplication::clipboard()->setText("5941234567890123456789012");
    e->paste();
    QCoreApplication::processEvents();  // the box comes once the paste has returned
    // The paste is refused whole: the editor keeps the text it had before.
    EXPECT_EQ(e->text(), before);
    EXPECT_EQ(ui->errors, QStringList{"Campul \"codEan\" tine cel mult 20 caractere: valoarea de 25 caractere nu a "
                                      "fost primita."});

    // typed one by one: the key past the limit is refused and said once, the 20 stay
    ui->clear();
    e->clear();
    // Keys up to the 20th land; the message counts 21, the length the first refused key would have
    // made.
    QTest::keyClicks(e, "1234567890123456789012345");
    QCoreApplication::processEvents();
    EXPECT_EQ(e->text(), "12345678901234567890");
    EXPECT_EQ(ui->errors, QStringList{"Campul \"codEan\" tine cel mult 20 caractere: valoarea de 21 caractere nu a "
                                      "fost primita."});
    ui->clear();
    post->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // The 20 kept digits reach the database.
    EXPECT_EQ(dbValue("cod_ean", "Lamai"), "12345678901234567890");

    // values that reach the post by other ways: the database refuses them, the
    // box names the field by its caption and says why in Romanian
    const struct {
        const char* field;
        QVariant value;
        QString message;
    } cases[] = {
        {"cod_ean", QString(25, '7'), "Campul \"codEan\": valoarea are 25 caractere, campul tine cel mult 20."},
        {"articol", "Hartie copiator A4", "Campul \"articol\": valoarea exista deja la alta inregistrare."},
        {"greutate_bruta", "1e20", "Campul \"greutateBruta\": numarul este prea mare."},
        {"greutate_neta", "doua", "Campul \"greutateNeta\": valoarea nu are forma ceruta."},
    };
    // setValue bypasses the editor's limit, so each value reaches the post and the database
    // refuses it: too long, a name another article already has, a number too large, and a text
    // that is no number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ui->clear();
        select(g, "Lamai");
        q->setValue(c.field, c.value);
        post->click();
        ASSERT_EQ(ui->errors.size(), 1);
        // The first line names the field by its caption and gives the reason in Romanian; the
        // lines after it hold the server's answer.
        EXPECT_EQ(ui->errors.first().section('\n', 0, 0), c.message);
        // the server's words follow, never alone
        EXPECT_TRUE(ui->errors.first().section('\n', 1).startsWith("Raspunsul bazei de date: "))
            << ui->errors.first().toStdString();
        EXPECT_EQ(q->state(), nax::db::Query::State::Edit);
        // cancel brings back the stored row and Browse for the next case.
        q->cancel();
    }
    // None of the refused posts changed the stored code.
    EXPECT_EQ(dbValue("cod_ean", "Lamai"), "12345678901234567890");
}

TEST_F(ArticoleTest, CodesAreWholeBesideTheirButtons)
{
    art->show();
    art->PageControl1->setCurrentIndex(1);
    art->ButtonCautaArtToate->click();
    auto* g = art->cxGrid2;
    QTableView* v = g->view();
    QStyledItemDelegate plain;  // what the text alone needs, its margins included
    QStyleOptionViewItem o;
    o.font = v->font();
    o.fontMetrics = QFontMetrics(v->font());
    // Each CPV and NC cell, row by row, including the rows whose code is null.
    for (const char* field : {"cod_cpv", "cod_nc"}) {
        const int col = g->columnOf(field);
        for (int r = 0; r < g->visibleRowCount(); ++r) {
            const int button = v->rowHeight(r) + 4;  // the "..." at the cell's right edge
            const QModelIndex i = v->model()->index(r, col);
            // A code fits whole only if the column is wider than the text's own size hint plus the
            // button, e.g. a 20-pixel row leaves a 24-pixel button.
            EXPECT_GT(v->columnWidth(col), plain.sizeHint(o, i).width() + button)
                << field << " " << g->textAt(r, field).toStdString();
        }
    }
}
