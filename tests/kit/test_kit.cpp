// The screen kit with real widgets on the offscreen platform, over a real
// query: walks, filter row, sorting, XLSX export, viewing copies, boxes,
// close guard and handlers that throw.

#include "fake_ui.h"
#include "files.h"
#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "nax_walk.h"
#include "pg_dataset.h"
#include "testdb.h"
#include "nax_ui_desktop.h"
#include "xlsx_export.h"
#include "atomic_file.h"
#include "short_date.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QToolButton>

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <memory>

using nax::db::Connection;
using nax::db::DbError;
using nax::db::Query;
using nax::kit::GridColumn;
using nax::kit::GridOptions;
using nax::kit::NaxGrid;
using nax::ui::Button;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '"' << l.join("\", \"").toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

void adminExec(PGconn* c, const QString& sql)
{
    PGresult* r = PQexec(c, sql.toUtf8().constData());
    const auto st = PQresultStatus(r);
    const QString err = QString::fromUtf8(PQresultErrorMessage(r));
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err.toStdString());
}

// Counts the events of one type a widget receives.
struct EventCount : QObject {
    explicit EventCount(QEvent::Type t) : type(t) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        n += e->type() == type;
        return false;
    }
    QEvent::Type type;
    int n = 0;
};

// One database for the whole suite: the tests only read it, except where they
// post and put things back.
class Kit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        db = new naxtest::TestDb();
        adminExec(db->admin(), R"(
            create table kit_row (id integer primary key, name text, amount numeric(12,2), qty integer,
                                  price double precision, day date, stamp timestamp, flag boolean, note text);
            grant all on kit_row to nax;
            insert into kit_row values
              (1, 'Alfa SRL',     100.00,  3, 1.5,  '2025-03-01', '2025-03-01 10:00:00', true,  'nota unu'),
              (2, 'beta srl',       9.50, 10, 2.25, '2025-03-02', '2025-03-02 11:30:15', false, 'Nota doi'),
              (3, 'Gama SA',       10.00,  2, 3,    '2025-03-03', '2025-03-03 08:00:00', true,  'altceva'),
              (4, 'ALFA Trading',  55.25,  7, 4.75, '2025-03-04', '2025-03-04 09:00:00', false, 'NOTA patru'),
              (5, 'Delta',         -3.00,  1, null, null,         null,                  null,  null),
              (6, 'alfa mic',    1000.00,  5, 0.5,  '2025-03-06', '2025-03-06 23:59:59', true,  repeat('x', 40000));
        )");
    }
    static void TearDownTestSuite()
    {
        delete db;
        db = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        qputenv("NAX_TEMP_DIR", QFile::encodeName(tmp.filePath("view")));
        qputenv("NAX_DOCUMENTS_DIR", QFile::encodeName(tmp.filePath("docs")));
        QDir().mkpath(tmp.filePath("docs"));
        nax::reloadSettings();
        con = std::make_unique<Connection>();
        con->server = db->host();
        con->port = db->port();
        con->database = db->name();
        con->password = naxtest::dbPassword();
        q = std::make_unique<Query>(con.get(), "select *, upper(name) as big from kit_row order by id");
    }

    std::unique_ptr<NaxGrid> makeGrid(GridOptions opt = GridOptions())
    {
        auto g = std::make_unique<NaxGrid>(q.get(),
                                           QVector<GridColumn>{{"id", "Nr", 40},
                                                               {"name", "Denumire", 120},
                                                               {"amount", "Valoare"},
                                                               {"qty"},
                                                               {"price", "Pret", 0, false, false},
                                                               {"day", "Data"},
                                                               {"stamp", "Moment"},
                                                               {"flag", "Activ"},
                                                               {"note", "Nota"},
                                                               {"big", "Mare"}},
                                           opt);
        g->resize(900, 400);
        g->show();
        q->open();
        return g;
    }

    static QList<int> shownIds(const NaxGrid& g)
    {
        QList<int> ids;
        for (int i = 0; i < g.visibleRowCount(); ++i) ids << g.valueAt(i, "id").toInt();
        return ids;
    }

    static naxtest::TestDb* db;
    QTemporaryDir tmp;
    naxtest::FakeUi ui;
    std::unique_ptr<Connection> con;
    std::unique_ptr<Query> q;
};

naxtest::TestDb* Kit::db = nullptr;

int sheetRows(const QMap<QString, naxtest::XlsxCell>& cells)
{
    int rows = 0;
    for (const QString& ref : cells.keys()) {
        QString digits = ref;
        digits.remove(QRegularExpression("[A-Z]"));
        rows = qMax(rows, digits.toInt());
    }
    return rows;
}

}  // namespace

// ---------------------------------------------------------------- the grid

TEST_F(Kit, FilterRowNarrowsByTwoColumnsAsTextIsTyped)
{
    auto g = makeGrid();
    EXPECT_EQ(g->visibleRowCount(), 6);
    EXPECT_EQ(g->navigatorInfo()->text(), "1 / 6");

    // one box per visible column, none for the hidden one
    QLineEdit* name = g->findChild<QLineEdit*>("filter_name");
    QLineEdit* note = g->findChild<QLineEdit*>("filter_note");
    ASSERT_TRUE(name && note);
    EXPECT_TRUE(name->isVisible());
    EXPECT_FALSE(g->findChild<QLineEdit*>("filter_price")->isVisible());

    // applied at every keystroke, without regard to case
    g->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(g.get()));
    g->view()->setCurrentIndex(g->proxy()->index(0, g->columnOf("amount")));
    name->setFocus();
    const QList<QPair<QString, QList<int>>> typing = {
        {"A", {1, 2, 3, 4, 5, 6}}, {"AL", {1, 4, 6}}, {"ALF", {1, 4, 6}}, {"ALFA", {1, 4, 6}}, {"ALFA ", {1, 4, 6}}, {"ALFA S", {1}}};
    for (const auto& step : typing) {
        QTest::keyClick(name, step.first.back().toLatin1());
        EXPECT_EQ(name->text(), step.first);
        EXPECT_EQ(shownIds(*g), step.second) << step.first.toStdString();
        EXPECT_TRUE(name->hasFocus()) << step.first.toStdString();  // the operator types on
        EXPECT_EQ(g->view()->currentIndex().column(), g->columnOf("amount"));
    }
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_EQ(shownIds(*g), (QList<int>{1, 4, 6}));
    // a second column's condition applies together with the first
    QTest::keyClicks(note, "nOtA");
    EXPECT_EQ(shownIds(*g), (QList<int>{1, 4}));
    EXPECT_EQ(g->navigatorInfo()->text(), "1 / 2");
    // the current row follows into what is shown
    EXPECT_EQ(q->value("id").toInt(), 1);

    // clearing brings everything back
    name->clear();
    note->clear();
    EXPECT_EQ(g->visibleRowCount(), 6);

    // the filter and the order survive a refresh of the query
    g->setFilterText("name", "alfa");
    g->sortBy("amount", Qt::DescendingOrder);
    q->refresh();
    EXPECT_EQ(shownIds(*g), (QList<int>{6, 1, 4}));

    // a grid without a filter row has no boxes to type in
    GridOptions none;
    none.filterRow = false;
    Query q2(con.get(), "select id from kit_row");
    NaxGrid g2(&q2, {}, none);
    g2.show();
    q2.open();
    for (auto* e : g2.findChildren<QLineEdit*>()) EXPECT_FALSE(e->isVisible());
}

TEST_F(Kit, SortsByTypedValuesAndKeepsTheQueryOrderUntilSorted)
{
    auto g = makeGrid();
    EXPECT_EQ(shownIds(*g), (QList<int>{1, 2, 3, 4, 5, 6}));
    struct Case {
        const char* field;
        Qt::SortOrder order;
        QList<int> ids;
    };
    const QList<Case> cases = {
        // exact decimals: 9.50 < 10.00 < 55.25 < 100.00 < 1000.00, not as text
        {"amount", Qt::AscendingOrder, {5, 2, 3, 4, 1, 6}},
        {"amount", Qt::DescendingOrder, {6, 1, 4, 3, 2, 5}},
        {"qty", Qt::AscendingOrder, {5, 3, 1, 6, 4, 2}},
        // no value first, then by date
        {"day", Qt::AscendingOrder, {5, 1, 2, 3, 4, 6}},
        // text without regard to case
        {"name", Qt::AscendingOrder, {6, 1, 4, 2, 5, 3}},
    };
    for (const Case& c : cases) {
        g->sortBy(c.field, c.order);
        EXPECT_EQ(shownIds(*g), c.ids) << c.field;
    }
    g->clearSort();
    EXPECT_EQ(shownIds(*g), (QList<int>{1, 2, 3, 4, 5, 6}));

    // grouping keeps each group together, the sort applies inside the groups
    g->groupBy("flag");
    g->sortBy("amount", Qt::DescendingOrder);
    EXPECT_EQ(shownIds(*g), (QList<int>{5, 4, 2, 6, 1, 3}));
    EXPECT_TRUE(g->findChild<QToolButton*>("group_flag"));
    g->ungroup();
    EXPECT_EQ(shownIds(*g), (QList<int>{6, 1, 4, 3, 2, 5}));
}

TEST_F(Kit, ColumnsNavigatorEnterAndEditing)
{
    GridOptions opt;
    auto g = makeGrid(opt);
    EXPECT_EQ(g->caption(g->columnOf("id")), "Nr");
    EXPECT_EQ(g->caption(g->columnOf("qty")), "qty");  // no caption: the field name
    EXPECT_EQ(g->view()->columnWidth(g->columnOf("id")), 40);

    auto* m = g->model();
    auto flags = [&](const char* f) { return m->flags(m->index(0, g->columnOf(f))); };
    EXPECT_TRUE(flags("name") & Qt::ItemIsEditable);
    EXPECT_FALSE(flags("big") & Qt::ItemIsEditable);  // an expression is never written
    EXPECT_TRUE(flags("flag") & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(g->findChild<QToolButton*>("navInsert")->isEnabled());

    // Enter moves to the next cell, in the order the columns are shown
    g->view()->setFocus();
    g->view()->setCurrentIndex(g->proxy()->index(0, g->columnOf("qty")));
    QTest::keyClick(g->view(), Qt::Key_Return);
    EXPECT_EQ(g->view()->currentIndex().column(), g->columnOf("day"));  // "price" is hidden

    // an edit through the grid is posted by the navigator; a refused one keeps the edit
    ASSERT_TRUE(m->setData(m->index(1, g->columnOf("name")), "beta nou", Qt::EditRole));
    EXPECT_EQ(q->state(), Query::State::Edit);
    EXPECT_EQ(m->headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QString::fromUtf8("\u270E"));
    g->findChild<QToolButton*>("navPost")->click();
    EXPECT_EQ(db->scalar("select name from kit_row where id = 2"), "beta nou");
    ASSERT_TRUE(m->setData(m->index(1, g->columnOf("amount")), "not a number", Qt::EditRole));
    g->findChild<QToolButton*>("navPost")->click();
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_EQ(q->state(), Query::State::Edit);
    g->findChild<QToolButton*>("navCancel")->click();
    db->exec("update kit_row set name = 'beta srl' where id = 2");

    // a read-only grid offers no editing and no editors
    GridOptions ro;
    ro.readOnly = true;
    ro.enterMovesToNextCell = false;
    Query q2(con.get(), "select * from kit_row order by id");
    NaxGrid g2(&q2, {}, ro);
    g2.show();
    q2.open();
    EXPECT_EQ(g2.caption(0), "id");
    EXPECT_FALSE(g2.model()->flags(g2.model()->index(0, 1)) & Qt::ItemIsEditable);
    EXPECT_FALSE(g2.findChild<QToolButton*>("navInsert")->isVisible());
    EXPECT_TRUE(g2.findChild<QToolButton*>("navNext")->isEnabled());
    g2.findChild<QToolButton*>("navLast")->click();
    EXPECT_EQ(g2.navigatorInfo()->text(), "6 / 6");
    EXPECT_EQ(q2.currentRow(), 5);
}

// ---------------------------------------------------------------- walks

TEST_F(Kit, WalkVisitsTheShownRowsInDisplayOrderWithOneYieldPerRow)
{
    auto g = makeGrid();
    g->setFilterText("name", "l");  // hides "Gama SA"
    g->sortBy("amount", Qt::DescendingOrder);
    QPushButton action("Transmitere XML");
    action.show();

    QList<int> visited;
    QList<int> yieldsSeen;
    ui.onYield = [&](int n) {
        // the operator clicks another row and clears the filter while the walk waits
        if (n == 2) {
            g->setCurrentVisibleRow(0);
            g->setFilterText("name", "");
        }
    };
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::BeforeWork;
    opt.keyFields = {"id"};
    opt.busy = {&action};
    const auto res = nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow& r) {
        EXPECT_FALSE(action.isEnabled());
        EXPECT_TRUE(g->isWalking());
        EXPECT_EQ(q->value("id").toInt(), r.value("id").toInt());  // the row is current
        visited << q->value("id").toInt();
        yieldsSeen << ui.yields;
    });
    EXPECT_EQ(visited, (QList<int>{6, 1, 4, 2, 5}));
    EXPECT_EQ(yieldsSeen, (QList<int>{1, 2, 3, 4, 5}));  // each before its row's work
    EXPECT_EQ(res.shown, 5);
    EXPECT_EQ(res.processed, 5);
    EXPECT_TRUE(action.isEnabled());
    EXPECT_FALSE(g->isWalking());
    EXPECT_EQ(q->value("id").toInt(), 5);  // the last visited row stays current

    // a grid that shows nothing: no work, no yield
    ui.clear();
    ui.onYield = nullptr;
    g->setFilterText("name", "zzz");
    int calls = 0;
    nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ui.yields, 0);
}

TEST_F(Kit, WalkReadsTheDetailsOnceAtTheEndAndDrawsTheWindowSparingly)
{
    auto g = makeGrid();
    Query detail(con.get(), "select name from kit_row where id = :id");
    detail.setMaster(q.get());
    int opens = 0;
    QObject::connect(&detail, &Query::afterOpen, [&] { ++opens; });
    q->open();  // the detail opens with its master
    ASSERT_EQ(detail.asString("name"), "Alfa SRL");

    // the grid drawn at each yield, and the row its view shows as current then
    EventCount paints(QEvent::Paint);
    g->view()->viewport()->installEventFilter(&paints);
    q->setCurrentRow(1);
    QCoreApplication::processEvents();
    QList<int> drawnAtYield, viewRowAtYield;
    ui.onYield = [&](int) {
        drawnAtYield << std::exchange(paints.n, 0);
        viewRowAtYield << g->view()->currentIndex().row();
    };
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::BeforeWork;
    opt.keyFields = {"id"};
    opens = 0;
    int calls = 0;
    nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow&) {
        ++calls;
        EXPECT_EQ(opens, 0);
        EXPECT_EQ(detail.asString("name"), "beta srl");  // held where it was
    });
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(opens, 1);  // once, for the last row
    EXPECT_EQ(detail.asString("name"), "alfa mic");
    ASSERT_EQ(drawnAtYield.size(), 6);
    EXPECT_GE(drawnAtYield.first(), 1);  // the start is drawn at once, on the walk's first row
    EXPECT_EQ(viewRowAtYield.first(), 0);
    EXPECT_EQ(drawnAtYield.mid(1), QList<int>(5, 0));  // then not again so soon
    EXPECT_EQ(viewRowAtYield.mid(1), QList<int>(5, 0));
    // the end draws what is left: the view on the last row
    paints.n = 0;
    QCoreApplication::processEvents();
    EXPECT_GE(paints.n, 1);
    EXPECT_EQ(g->view()->currentIndex().row(), 5);

    // a walk whose work reads the details has them follow; a failing walk
    // leaves the details on its last row and the window drawable
    opt.detailsFollowRows = true;
    QStringList seen;
    nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow&) { seen << detail.asString("name"); });
    EXPECT_EQ(seen, (QStringList{"Alfa SRL", "beta srl", "Gama SA", "ALFA Trading", "Delta", "alfa mic"}));
    opt.detailsFollowRows = false;
    q->first();
    EXPECT_THROW(nax::kit::walkShownRows(*g, opt,
                                         [&](const nax::kit::WalkRow& r) {
                                             if (r.value("id").toInt() == 3) throw DbError("refuzat");
                                         }),
                 DbError);
    EXPECT_EQ(detail.asString("name"), "Gama SA");
    EXPECT_EQ(g->view()->currentIndex().row(), 2);
}

TEST_F(Kit, AWalksLogLinesWaitForItsDrawingsAndAreAllWrittenByItsEnd)
{
    auto g = makeGrid();
    auto* memo = new nax::kit::LogMemo(g.get());
    memo->appendLine("inainte");
    QList<int> written;  // lines in the memo's text at each yield
    ui.onYield = [&](int) { written << memo->document()->blockCount(); };
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::BeforeWork;
    int n = 0;
    nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow& r) {
        memo->appendLines({QString("rand %1").arg(++n), "---"});
        EXPECT_EQ(memo->lines().size(), 1 + 2 * n);  // those waiting included
        if (r.position == 0) {
            EXPECT_EQ(memo->document()->blockCount(), 1);  // they wait
        }
    });
    ASSERT_EQ(written.size(), 6);
    EXPECT_EQ(written.first(), 1);
    QStringList all{"inainte"};
    for (int i = 1; i <= 6; ++i) all << QString("rand %1").arg(i) << "---";
    EXPECT_EQ(memo->toPlainText().split('\n'), all);

    // clearing drops the lines that wait as well
    nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow& r) {
        memo->appendLine("x");
        if (r.position == 2) memo->clear();
    });
    EXPECT_EQ(memo->lines(), (QStringList{"x", "x", "x"}));
}

TEST_F(Kit, WalkYieldsOnlyForProcessedRowsAndGoesOnAfterAFailure)
{
    auto g = makeGrid();
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::AfterWork;
    opt.process = [](const nax::kit::WalkRow& r) { return r.value("flag").toBool(); };
    QStringList log;
    opt.onRowError = [&](const nax::kit::WalkRow& r, const QString& err) {
        log << "nr=" + r.text("id") + ", err=" + err;
    };
    QList<int> visited;
    const auto res = nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow& r) {
        visited << r.value("id").toInt();
        if (r.value("id").toInt() == 3) throw DbError("refuzat");
    });
    EXPECT_EQ(visited, (QList<int>{1, 3, 6}));
    EXPECT_EQ(ui.yields, 3);
    EXPECT_EQ(log, QStringList{"nr=3, err=refuzat"});
    EXPECT_EQ(res.processed, 2);
    EXPECT_EQ(res.failed, 1);

    // without a handler the failure stops the walk and reaches the action's error box
    visited.clear();
    opt.onRowError = nullptr;
    QPushButton action;
    opt.busy = {&action};
    nax::kit::runAction(nullptr, [&] {
        nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow& r) {
            visited << r.value("id").toInt();
            if (r.value("id").toInt() == 3) throw DbError("refuzat");
        });
    });
    EXPECT_EQ(visited, (QList<int>{1, 3}));
    EXPECT_EQ(ui.errors, QStringList{"refuzat"});
    EXPECT_TRUE(action.isEnabled());
}

TEST_F(Kit, WalkMovesOnlyToTheRowsItWorksOnAndEndsOnTheLastRow)
{
    auto g = makeGrid();
    q->last();
    QList<int> madeCurrent;
    QObject::connect(q.get(), &Query::afterScroll, [&] { madeCurrent << q->value("id").toInt(); });
    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::BeforeWork;
    opt.keyFields = {"id"};
    opt.process = [](const nax::kit::WalkRow& r) { return r.value("id").toInt() % 2 == 1; };
    // with yieldForSkipped every row yields, as the state check of all does
    for (const bool everyRow : {false, true}) {
        SCOPED_TRACE(everyRow);
        ui.clear();
        madeCurrent.clear();
        opt.yieldForSkipped = everyRow;
        QList<int> worked;
        nax::kit::walkShownRows(*g, opt, [&](const nax::kit::WalkRow& r) {
            EXPECT_EQ(q->value("id").toInt(), r.value("id").toInt());
            worked << r.value("id").toInt();
        });
        EXPECT_EQ(worked, (QList<int>{1, 3, 5}));
        // the rows without work are tested where they stand; the last one shown ends current
        EXPECT_EQ(madeCurrent, (QList<int>{1, 3, 5, 6}));
        EXPECT_EQ(ui.yields, everyRow ? 6 : 3);
        q->last();
    }
}

// ---------------------------------------------------------------- export

TEST_F(Kit, ExportOfAFilteredSortedGridWithAMovedColumnReadsBack)
{
    auto g = makeGrid();
    g->setFilterText("name", "l");
    g->sortBy("amount", Qt::DescendingOrder);
    auto* hdr = g->view()->horizontalHeader();
    hdr->moveSection(hdr->visualIndex(g->columnOf("note")), 0);  // "Nota" first

    const QString path = tmp.filePath("docs/out.xlsx");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older file, replaced without asking");
    old.close();
    ui.files.enqueue(path);
    EXPECT_TRUE(nax::kit::runAction(nullptr, [&] {
        EXPECT_EQ(nax::kit::exportGridInteractive(nullptr, *g, "FacturiElectronice.xlsx"), path);
    }));
    ASSERT_EQ(ui.fileDialogs.size(), 1);
    EXPECT_EQ(ui.fileDialogs[0].kind, "save");
    EXPECT_EQ(ui.fileDialogs[0].initialPath, tmp.filePath("docs/FacturiElectronice.xlsx"));
    EXPECT_EQ(ui.fileDialogs[0].filter, "*.xlsx");
    EXPECT_EQ(ui.messages, QStringList{"Fisierul a fost exportat in " + path});
    EXPECT_TRUE(ui.errors.isEmpty());

    const auto cells = naxtest::readXlsxSheet(path);
    // captions in the order shown; the hidden column left out
    const QStringList header = {"Nota", "Nr", "Denumire", "Valoare", "qty", "Data", "Moment", "Activ", "Mare"};
    for (int c = 0; c < header.size(); ++c) {
        const QString ref = QChar('A' + c) + QStringLiteral("1");
        EXPECT_EQ(cells.value(ref).value, header[c]) << ref.toStdString();
    }
    EXPECT_FALSE(cells.contains("J1"));
    // only the shown rows, in the order shown
    EXPECT_EQ(sheetRows(cells), 6);
    QStringList ids, amounts;
    for (int r = 2; r <= 6; ++r) {
        ids << cells.value(QString("B%1").arg(r)).value;
        amounts << cells.value(QString("D%1").arg(r)).value;
        EXPECT_EQ(cells.value(QString("B%1").arg(r)).type, "");  // numbers as numbers
        EXPECT_EQ(cells.value(QString("D%1").arg(r)).type, "");
    }
    EXPECT_EQ(ids, (QStringList{"6", "1", "4", "2", "5"}));
    EXPECT_EQ(amounts, (QStringList{"1000", "100", "55.25", "9.5", "-3"}));
    // row 3 is id 1: a date, a date-time, a Boolean, texts
    EXPECT_EQ(cells.value("F3").type, "");
    EXPECT_EQ(cells.value("F3").value, "45717");  // 2025-03-01
    EXPECT_FALSE(cells.value("F3").style.isEmpty());
    EXPECT_EQ(cells.value("G3").value.left(11), "45717.41666");
    EXPECT_EQ(cells.value("H3").type, "b");
    EXPECT_EQ(cells.value("H3").value, "1");
    EXPECT_EQ(cells.value("H5").value, "0");
    EXPECT_EQ(cells.value("A3").value, "nota unu");
    EXPECT_EQ(cells.value("I3").value, "ALFA SRL");
    // a missing value leaves the cell empty (id 5, no date)
    EXPECT_FALSE(cells.contains("F6"));
    // 40000 characters are cut to what a cell holds, not refused
    EXPECT_EQ(cells.value("A2").type, "s");
    EXPECT_EQ(cells.value("A2").value, QString(nax::kit::kXlsxMaxText, 'x'));
    // nothing left beside the file
    EXPECT_EQ(QDir(tmp.filePath("docs")).entryList(QDir::Files | QDir::Hidden), QStringList{"out.xlsx"});
}

TEST_F(Kit, ExportedNumbersKeepTheFullStopUnderARomanianLocale)
{
    // the program takes its locale from LANG; under ro_RO the C library writes "55,25"
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "ro_RO.UTF-8"), nullptr) << "the ro_RO.UTF-8 locale is installed by .ci/install-deps";
    auto g = makeGrid();
    const QString path = tmp.filePath("docs/ro.xlsx");
    EXPECT_NO_THROW(nax::kit::exportGridToXlsx(*g, path));
    std::setlocale(LC_NUMERIC, before.c_str());
    const auto cells = naxtest::readXlsxSheet(path);
    QStringList amounts;
    for (int r = 2; r <= 7; ++r) amounts << cells.value(QString("C%1").arg(r)).value;
    EXPECT_EQ(amounts, (QStringList{"100", "9.5", "10", "55.25", "-3", "1000"}));
    EXPECT_EQ(cells.value("F2").value.left(11), "45717.41666");  // a date-time is a number too
}

TEST_F(Kit, ExportFailuresAndCancelWriteNothingAndShowNoSuccess)
{
    auto g = makeGrid();
    // cancelled dialog: nothing written, nothing shown
    EXPECT_TRUE(nax::kit::runAction(nullptr, [&] {
        EXPECT_TRUE(nax::kit::exportGridInteractive(nullptr, *g, "ToateArticolele.xlsx",
                                                    nax::kit::ExportConfirm::Plain)
                        .isEmpty());
    }));
    EXPECT_EQ(ui.fileDialogs.size(), 1);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(ui.errors.isEmpty());
    EXPECT_TRUE(QDir(tmp.filePath("docs")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // a path that cannot be written: the error box, not the confirmation
    QFile notADir(tmp.filePath("plain"));
    ASSERT_TRUE(notADir.open(QIODevice::WriteOnly));
    notADir.close();
    ui.files.enqueue(tmp.filePath("plain/x.xlsx"));
    EXPECT_FALSE(nax::kit::runAction(nullptr, [&] {
        nax::kit::exportGridInteractive(nullptr, *g, "ToateArticolele.xlsx", nax::kit::ExportConfirm::Plain);
    }));
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].contains(tmp.filePath("plain/x.xlsx")));
    EXPECT_TRUE(ui.messages.isEmpty());

    // the plain confirmation
    ui.files.enqueue(tmp.filePath("docs/a.xlsx"));
    nax::kit::runAction(nullptr, [&] {
        nax::kit::exportGridInteractive(nullptr, *g, "ToateArticolele.xlsx", nax::kit::ExportConfirm::Plain);
    });
    EXPECT_EQ(ui.messages, QStringList{"Fisierul a fost exportat."});
}

TEST_F(Kit, ExportedWorkbookGetsTheModeOfEveryOtherFileWritten)
{
    auto g = makeGrid();
    struct Umask {
        mode_t saved = ::umask(022);
        ~Umask() { ::umask(saved); }
    } umask022;
    auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    // a new workbook and a new file written the usual way
    const QString xlsx = tmp.filePath("docs/nou.xlsx"), xml = tmp.filePath("docs/nou.xml");
    nax::kit::exportGridToXlsx(*g, xlsx);
    ASSERT_TRUE(nax::writeFileAtomically(xml, "<a/>").isEmpty());
    EXPECT_EQ(modeOf(xml), 0644);
    EXPECT_EQ(modeOf(xlsx), 0644);
    // a workbook written over an existing file keeps that file's mode, as the others do
    const QString kept = tmp.filePath("docs/vechi.xlsx"), keptXml = tmp.filePath("docs/vechi.xml");
    for (const QString& p : {kept, keptXml}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        ::chmod(QFile::encodeName(p).constData(), 0640);
    }
    nax::kit::exportGridToXlsx(*g, kept);
    ASSERT_TRUE(nax::writeFileAtomically(keptXml, "<a/>").isEmpty());
    EXPECT_EQ(modeOf(keptXml), 0640);
    EXPECT_EQ(modeOf(kept), 0640);
}

TEST_F(Kit, GridAndDateEditorsShowDatesAsTheLogLinesDo)
{
    auto g = makeGrid();
    const int row = shownIds(*g).indexOf(1);  // day 2025-03-01, stamp 2025-03-01 10:00:00
    ASSERT_GE(row, 0);
    QAbstractItemModel* shown = g->view()->model();
    const QDate day(2025, 3, 1);
    EXPECT_EQ(shown->index(row, g->columnOf("day")).data().toString(), nax::shortDate(day));
    EXPECT_EQ(shown->index(row, g->columnOf("stamp")).data().toString(), nax::shortDate(day) + " 10:00:00");

    QDateEdit editor;
    nax::useShortDateFormat(&editor);
    editor.setDate(day);
    EXPECT_EQ(editor.text(), nax::shortDate(day));
}

// ---------------------------------------------------------------- files

TEST_F(Kit, ViewingCopyHasExactBytesInAPrivateFolderAndIsReplaced)
{
    const QString path = nax::kit::showViewingCopy("5001.xml", QString::fromUtf8("<a>\u0103\n</a>"));
    EXPECT_EQ(path, tmp.filePath("view/5001.xml"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("\xEF\xBB\xBF<a>\xC4\x83\n</a>\r\n"));
    f.close();
    EXPECT_EQ(QFileInfo(tmp.filePath("view")).permissions() & 0x0077, 0);  // no group, no others
    ASSERT_EQ(ui.shellOpens.size(), 1);
    EXPECT_EQ(ui.shellOpens[0].target, path);
    EXPECT_EQ(ui.shellOpens[0].mode, nax::ui::ShowMode::Normal);

    // the same name again replaces the file; a text's own mark is not doubled
    nax::kit::showViewingCopy("5001.xml", QString(QChar(0xFEFF)) + "B");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("\xEF\xBB\xBF" "B\r\n"));
    f.close();
    EXPECT_EQ(QDir(tmp.filePath("view")).entryList(QDir::Files | QDir::Hidden), QStringList{"5001.xml"});

    // names made from data stay inside the folder; a planted link is replaced, not followed
    EXPECT_EQ(nax::kit::writeViewingCopy("../123/2025", "x"), tmp.filePath("view/.._123_2025"));
    const QString outside = tmp.filePath("outside.txt");
    QFile o(outside);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write("keep");
    o.close();
    ASSERT_TRUE(QFile::link(outside, tmp.filePath("view/link.xml")));
    nax::kit::writeViewingCopy("link.xml", "y");
    ASSERT_TRUE(o.open(QIODevice::ReadOnly));
    EXPECT_EQ(o.readAll(), "keep");
    EXPECT_FALSE(QFileInfo(tmp.filePath("view/link.xml")).isSymLink());

    // a temporary folder that is a link to somewhere else is refused
    qputenv("NAX_TEMP_DIR", QFile::encodeName(tmp.filePath("viewlink")));
    nax::reloadSettings();
    ASSERT_TRUE(QFile::link(tmp.filePath("docs"), tmp.filePath("viewlink")));
    EXPECT_FALSE(nax::kit::runAction(nullptr, [] { nax::kit::writeViewingCopy("a.xml", "z"); }));
    EXPECT_EQ(ui.errors.size(), 1);
    EXPECT_FALSE(QFile::exists(tmp.filePath("docs/a.xml")));
}

TEST_F(Kit, WithoutUserTheViewingFolderIsNamedAfterTheUserIdAndClosedToOthers)
{
    const QByteArray user = qgetenv("USER"), tmpdir = qgetenv("TMPDIR");
    qunsetenv("NAX_TEMP_DIR");
    qunsetenv("USER");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    nax::reloadSettings();
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    const QString own = tmp.filePath("nax-" + QString::fromLocal8Bit(pw->pw_name));
    EXPECT_EQ(nax::settings().tempDir, own);  // not one folder for every user without $USER
    EXPECT_EQ(nax::kit::writeViewingCopy("a.xml", "x"), own + "/a.xml");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // a $USER that would leave the temporary folder is not taken
    qputenv("USER", "../x");
    nax::reloadSettings();
    EXPECT_EQ(nax::settings().tempDir, own);
    qputenv("USER", user);
    if (tmpdir.isEmpty()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", tmpdir);
    nax::reloadSettings();
}

TEST_F(Kit, FileDialogsStartInTheDocumentsFolderOrHomeAndThenTheLastFolderWhileItExists)
{
    QWidget screen;
    auto ask = [&](const QString& answer) {
        ui.files.enqueue(answer);
        nax::kit::askFilePath(&screen, nax::kit::FileDialogKind::Save, "Salvare", "f.xml");
        return ui.fileDialogs.last().initialPath;
    };
    // the documents folder as it is, home when it is missing; never the working folder
    EXPECT_EQ(ask(""), tmp.filePath("docs/f.xml"));
    qputenv("NAX_DOCUMENTS_DIR", QFile::encodeName(tmp.filePath("nu-exista")));
    nax::reloadSettings();
    EXPECT_EQ(ask(""), QDir(QDir::homePath()).filePath("f.xml"));
    EXPECT_EQ(nax::kit::documentsFolder(), QDir::homePath());
    // the folder chosen last, while it is there
    QDir().mkpath(tmp.filePath("ales"));
    ask(tmp.filePath("ales/x.xml"));
    EXPECT_EQ(ask(""), tmp.filePath("ales/f.xml"));
    QDir(tmp.filePath("ales")).removeRecursively();
    EXPECT_EQ(ask(""), QDir(QDir::homePath()).filePath("f.xml"));
    EXPECT_EQ(nax::kit::startFolder(tmp.filePath("ales")), QDir::homePath());
    EXPECT_EQ(nax::kit::startFolder(tmp.filePath("docs")), tmp.filePath("docs"));
}

TEST_F(Kit, AnOpenTheDesktopCannotDoSaysWhichFileAndWhereItIs)
{
    ui.shellResult = false;
    // the desktop's handlers need xdg-open: without it, its package is named
    struct RestorePath {
        QByteArray value = qgetenv("PATH");
        ~RestorePath() { qputenv("PATH", value); }
    } restorePath;
    QTemporaryDir bin;
    qputenv("PATH", QFile::encodeName(bin.path()));
    const QString path = nax::kit::showViewingCopy("5002.xml", "x");
    ASSERT_EQ(ui.shellOpens.size(), 1);
    EXPECT_EQ(ui.errors, QStringList{"Fisierul 5002.xml din folderul\n" + tmp.filePath("view") +
                                     "\nnu a putut fi deschis: niciun program de pe acest calculator nu il deschide."
                                     "\nInstalati pachetul xdg-utils (apt-get install xdg-utils) si un program pentru "
                                     "fisierele de acest tip."});
    EXPECT_TRUE(QFile::exists(path));
    ui.clear();
    nax::ui::shell().open("https://help.example.test/pagina.html");
    EXPECT_TRUE(ui.errors.value(0).startsWith("Adresa https://help.example.test/pagina.html nu a putut fi deschisa: "
                                              "niciun program nu o deschide pe acest calculator.\nInstalati pachetul "
                                              "xdg-utils"))
        << ui.errors.value(0).toStdString();

    // with xdg-open there, the program for the file's kind
    QFile xdg(bin.filePath("xdg-open"));
    ASSERT_TRUE(xdg.open(QIODevice::WriteOnly));
    xdg.write("#!/bin/sh\nexit 3\n");
    xdg.close();
    xdg.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const struct {
        QString target, hint;
    } cases[] = {
        {tmp.filePath("view/f.pdf"), "Instalati un program care deschide fisiere PDF, de exemplu pachetul evince."},
        {tmp.filePath("view/f.xml"), "Instalati un editor de texte, de exemplu pachetul mousepad."},
        {tmp.filePath("view/f.xlsx"), "Instalati un program de calcul tabelar, de exemplu pachetul libreoffice-calc."},
        {tmp.filePath("view/f.zip"), "Instalati un program pentru arhive, de exemplu pachetul file-roller."},
        {"https://help.example.test/pagina.html", "Instalati un navigator web, de exemplu pachetul firefox-esr."},
    };
    for (const auto& c : cases) {
        ui.clear();
        nax::ui::shell().open(c.target);
        EXPECT_EQ(ui.errors.value(0).section('\n', -1), c.hint) << c.target.toStdString();
    }
    // an open that works says nothing
    ui.clear();
    ui.shellResult = true;
    nax::kit::showViewingCopy("5002.xml", "x");
    EXPECT_TRUE(ui.errors.isEmpty());
    // a shell installed for a while and taken away again leaves the one before it
    {
        naxtest::FakeUi inner;
    }
    ui.clear();
    nax::kit::showViewingCopy("5002.xml", "x");
    EXPECT_EQ(ui.shellOpens.size(), 1);
}

TEST_F(Kit, TheDesktopsOpenerIsHeardToItsEndWithoutHoldingTheWindow)
{
    // the stand-in waits for the test's word: the window has its answer first
    naxtest::FakeXdgOpen xdg("while [ ! -e \"${0%/*}/go\" ]; do sleep 0.05; done\nexit 3");
    const QString path = nax::kit::showViewingCopy("5003.xml", "x");
    const QString head = "Fisierul 5003.xml a fost scris in folderul\n" + tmp.filePath("view") + "\n";
    EXPECT_EQ(nax::ui::DesktopShell::opensUnderWay(), 1);
    EXPECT_TRUE(ui.errors.isEmpty());
    QFile go(xdg.folder() + "/go");
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
    EXPECT_EQ(xdg.opened(), QStringList{path});
    EXPECT_EQ(ui.errors, QStringList{head + "dar nu a putut fi deschis: niciun program nu este setat sa deschida "
                                            "fisierele de acest tip (.xml).\nInstalati un editor de texte, de exemplu "
                                            "pachetul mousepad."});

    const struct {
        QByteArray ending;
        QString said;
    } cases[] = {
        {"exit 0", ""},
        {"exit 1", head + "dar nu a putut fi deschis: xdg-open a refuzat cererea (cod 1)."},
        {"exit 2", head + "dar xdg-open nu l-a mai gasit acolo (cod 2): a fost sters sau mutat intre timp."},
        {"exit 4", head + "dar nu a putut fi deschis: programul setat sa deschida fisierele de acest tip nu a pornit "
                          "sau s-a oprit cu eroare (xdg-open, cod 4)."},
        {"exit 9", head + "dar nu a putut fi deschis: xdg-open s-a oprit cu codul 9."},
        {"kill -KILL $$", head + "dar nu a putut fi deschis: xdg-open s-a oprit neasteptat."},
    };
    for (const auto& c : cases) {
        ui.clear();
        xdg.setEnding(c.ending);
        nax::kit::showViewingCopy("5003.xml", "x");
        ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
        EXPECT_EQ(ui.errors.join("|"), c.said) << c.ending.toStdString();
    }

    // a web address goes out whole, one without a scheme as http
    ui.clear();
    xdg.setEnding("exit 3");
    // one after the other: two openers running side by side end in either order
    nax::ui::shell().open("https://help.example.test/p.html?a=1&b=%C8%99");
    ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
    nax::ui::shell().open("help.example.test/help_nax/OPANAF_12_2022.pdf");
    ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
    EXPECT_EQ(xdg.opened().mid(xdg.opened().size() - 2),
              (QStringList{"https://help.example.test/p.html?a=1&b=%C8%99",
                           "http://help.example.test/help_nax/OPANAF_12_2022.pdf"}));
    ASSERT_EQ(ui.errors.size(), 2);
    EXPECT_EQ(ui.errors[0], "Adresa https://help.example.test/p.html?a=1&b=%C8%99 nu a putut fi deschisa: niciun "
                            "program nu este setat sa deschida adresele web.\nInstalati un navigator web, de exemplu "
                            "pachetul firefox-esr.");

    // the same file opened again before the first open ended is said once
    ui.clear();
    xdg.setEnding("exit 4");
    for (int i = 0; i < 3; ++i) nax::ui::shell().open(path);
    ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
    EXPECT_EQ(ui.errors.size(), 1);
}

TEST_F(Kit, LastFileLabelOpensItsPathHidden)
{
    nax::kit::LastFileLabel label;
    label.show();
    EXPECT_TRUE(label.text().isEmpty());
    EXPECT_TRUE(label.font().underline());
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_TRUE(ui.shellOpens.isEmpty());  // blank: nothing to open
    label.setPath("/tmp/x/ArticoleVanduteInUltimele6Luni.xlsx");
    QTest::mouseClick(&label, Qt::LeftButton);
    ASSERT_EQ(ui.shellOpens.size(), 1);
    EXPECT_EQ(ui.shellOpens[0].target, "/tmp/x/ArticoleVanduteInUltimele6Luni.xlsx");
    EXPECT_EQ(ui.shellOpens[0].mode, nax::ui::ShowMode::Hidden);
}

// ---------------------------------------------------------------- boxes

TEST_F(Kit, ErrorBoxAddsAFullStopOnlyAfterCharactersAboveIt)
{
    const QList<QPair<QString, QString>> cases = {
        {"Nu sunt facturi de exportat", "Nu sunt facturi de exportat."},
        {"Apasati commit sau cancel.", "Apasati commit sau cancel."},
        {"Apasati tasta commit sau cancel!", "Apasati tasta commit sau cancel!"},
        {"Apasati butonul \"Cauta\"", "Apasati butonul \"Cauta\""},
        {"(Upload) eroare (500)", "(Upload) eroare (500)"},
        {"StatusCode=404", "StatusCode=404."},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QMessageBox> box(nax::ui::DesktopDialogs::makeErrorBox(nullptr, c.first));
        EXPECT_EQ(box->text(), c.second) << c.first.toStdString();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->windowTitle(), QCoreApplication::applicationName());
    }
}

TEST_F(Kit, ProductionQuestionHasYesAndCancelTheDefaultAskedAndEscapeAsCancel)
{
    for (Button def : {Button::Yes, Button::Cancel}) {
        std::unique_ptr<QMessageBox> box(
            nax::ui::DesktopDialogs::makeQuestionBox(nullptr, "Sunteti siguri?", {Button::Yes, Button::Cancel}, def));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->windowTitle(), QCoreApplication::applicationName());
        EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::Cancel);
        EXPECT_EQ(box->defaultButton(), box->button(def == Button::Yes ? QMessageBox::Yes : QMessageBox::Cancel));
        EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Cancel));
        // Escape on the shown box answers Cancel
        box->open();
        QTest::keyClick(box.get(), Qt::Key_Escape);
        EXPECT_EQ(box->clickedButton(), box->button(QMessageBox::Cancel));
        EXPECT_FALSE(box->isVisible());
    }

    // the kit asks exactly that question and goes on only on Yes
    ui.answers.enqueue(Button::Cancel);
    ui.answers.enqueue(Button::Yes);
    EXPECT_FALSE(nax::kit::confirm(nullptr, "Factura trimisa anterior?", Button::Cancel));
    EXPECT_TRUE(nax::kit::confirm(nullptr, "Transmiteti?"));
    ASSERT_EQ(ui.questions.size(), 2);
    EXPECT_EQ(ui.questions[0].buttons, (QList<Button>{Button::Yes, Button::Cancel}));
    EXPECT_EQ(ui.questions[0].defaultButton, Button::Cancel);
    EXPECT_EQ(ui.questions[1].defaultButton, Button::Yes);
}

// ---------------------------------------------------------------- guards

TEST_F(Kit, WindowWithARowInEditRefusesToClose)
{
    QWidget window;
    auto g = makeGrid();
    g->setParent(&window);
    nax::kit::installCloseGuard(&window, q.get(), "Apasati commit sau cancel.");
    window.show();

    q->setCurrentRow(2);
    q->setValue("name", "in lucru");
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(ui.errors, QStringList{"Apasati commit sau cancel."});
    EXPECT_EQ(q->state(), Query::State::Edit);
    EXPECT_EQ(q->asString("name"), "in lucru");

    q->append();  // posts the edit first, then a new row is pending
    db->exec("update kit_row set name = 'Gama SA' where id = 3");
    EXPECT_FALSE(window.close());
    EXPECT_EQ(ui.errors.size(), 2);
    EXPECT_EQ(g->visibleRowCount(), 7);  // the new line shows while it is pending

    q->cancel();
    EXPECT_EQ(g->visibleRowCount(), 6);
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(Kit, AThrowingHandlerShowsItsTextAndTheProgramGoesOn)
{
    QWidget window;
    QPushButton failing("Verificare stare", &window), working("Clear", &window);
    nax::kit::LogMemo memo(&window);
    nax::kit::onClick(&failing, &window, [] { throw DbError("(GetStare_eFact) Factura netransmisa la ANAF"); });
    int n = 0;
    nax::kit::onClick(&working, &window, [&] { memo.appendLine(QString("linia %1").arg(++n)); });
    window.show();

    failing.click();
    EXPECT_EQ(ui.errors, QStringList{"(GetStare_eFact) Factura netransmisa la ANAF"});
    working.click();
    working.click();
    EXPECT_EQ(memo.lines(), (QStringList{"linia 1", "linia 2"}));

    QPushButton other("x", &window);
    nax::kit::onClick(&other, &window, [] { throw 42; });
    other.click();
    EXPECT_EQ(ui.errors.size(), 2);
    EXPECT_FALSE(ui.errors[1].isEmpty());
    failing.click();
    EXPECT_EQ(ui.errors.size(), 3);
}

TEST_F(Kit, EveryConnectedHandlerEndsInTheErrorBoxWithoutTheApplicationsHelp)
{
    // this suite runs on a plain QApplication: nothing but the wrapper catches
    QWidget window;
    QLineEdit edit(&window);
    QStringList seen;
    QObject::connect(&edit, &QLineEdit::textEdited, &window, nax::kit::guarded(&window, [&](const QString& t) {
                         seen << t;
                         if (t.endsWith('x')) throw DbError("refuzat: " + t);
                     }));
    int edits = 0;
    QObject::connect(&edit, &QLineEdit::textEdited, &window, nax::kit::guarded(&window, [&] {
                         if (++edits == 3) throw 42;
                     }));
    window.show();
    QTest::keyClicks(&edit, "axb");
    EXPECT_EQ(seen, (QStringList{"a", "ax", "axb"}));
    EXPECT_EQ(edits, 3);
    ASSERT_EQ(ui.errors.size(), 2);
    EXPECT_EQ(ui.errors[0], "refuzat: ax");
    EXPECT_FALSE(ui.errors[1].isEmpty());
    EXPECT_EQ(edit.text(), "axb");  // the editor went on taking keys
}

TEST_F(Kit, LogMemoWrapsLongLinesAtTheEdgeWithAVerticalScrollBarOnly)
{
    nax::kit::LogMemo memo;
    memo.resize(300, 200);
    memo.show();
    const QString words = QString("Eroare la incarcare: ").repeated(20).trimmed();
    const QString xml = "<Raspuns>" + QString("x").repeated(400) + "</Raspuns>";  // one long word
    memo.appendLine(words);
    memo.appendLine(xml);
    QCoreApplication::processEvents();

    EXPECT_EQ(memo.lines(), (QStringList{words, xml}));  // wrapping adds no line breaks
    for (int b = 0; b < 2; ++b) {
        const QTextLayout* layout = memo.document()->findBlockByNumber(b).layout();
        ASSERT_TRUE(layout);
        EXPECT_GT(layout->lineCount(), 1) << b;
        for (int l = 0; l < layout->lineCount(); ++l)
            EXPECT_LE(layout->lineAt(l).naturalTextWidth(), memo.viewport()->width()) << b << " " << l;
    }
    // the first block breaks between words, never inside one
    const QTextLayout* first = memo.document()->findBlockByNumber(0).layout();
    for (int l = 1; l < first->lineCount(); ++l)
        EXPECT_EQ(words.at(first->lineAt(l).textStart() - 1), ' ') << l;
    EXPECT_EQ(memo.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memo.horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(Kit, PickListReturnsOkOnlyThroughItsButtonAndKeepsItsState)
{
    auto* grid = new NaxGrid(q.get(), {{"id"}, {"name"}});
    nax::kit::PickList pick(grid, "CPV");
    EXPECT_FALSE(q->isOpen());

    // the operator filters, picks the second shown row and confirms with OK
    QTimer::singleShot(0, [&] {
        grid->setFilterText("name", "alfa");
        grid->setCurrentVisibleRow(1);
        pick.findChild<QPushButton*>("ButtonOK")->click();
    });
    EXPECT_TRUE(pick.pick());
    EXPECT_TRUE(q->isOpen());
    EXPECT_EQ(q->value("id").toInt(), 4);

    // closed without OK: Cancel; the filter and the current row are still there
    QTimer::singleShot(0, [&] { pick.reject(); });
    EXPECT_FALSE(pick.pick());
    EXPECT_EQ(grid->filterText("name"), "alfa");
    EXPECT_EQ(q->value("id").toInt(), 4);
}

// ---------------------------------------------------------------- windows

// The offscreen platform's screen stands for the operator's; its windows have
// a thin frame, which counts as part of the window.
TEST(Windows, AShownWindowIsKeptInsideTheScreensAvailableArea)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint end = area.bottomRight();
    struct Case {
        const char* what;
        QRect frame;  // asked for, frame included
        QRect fitted;
        QSize minimum;
    };
    const Case cases[] = {
        {"larger than the area", {area.topLeft() + QPoint(40, 30), area.size() + QSize(300, 200)}, area, {}},
        {"wider only", {QPoint(area.left(), area.top() + 100), QSize(area.width() + 200, 300)},
         {QPoint(area.left(), area.top() + 100), QSize(area.width(), 300)}, {}},
        {"past the right and bottom edges", {end - QPoint(100, 50), QSize(400, 300)},
         {end - QPoint(399, 299), QSize(400, 300)}, {}},
        {"past the left and top edges", {area.topLeft() - QPoint(50, 20), QSize(400, 300)},
         {area.topLeft(), QSize(400, 300)}, {}},
        {"fits", {area.topLeft() + QPoint(100, 80), QSize(400, 300)},
         {area.topLeft() + QPoint(100, 80), QSize(400, 300)}, {}},
        // what cannot be shrunk is at least placed from the top left corner
        {"a minimum larger than the area", {area.topLeft() + QPoint(60, 60), QSize(400, 300)},
         {}, area.size() + QSize(100, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget w;
        if (c.minimum.isValid()) w.setMinimumSize(c.minimum);
        w.show();  // once, for the frame's size
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        const QMargins frame(w.geometry().left() - w.frameGeometry().left(),
                             w.geometry().top() - w.frameGeometry().top(),
                             w.frameGeometry().right() - w.geometry().right(),
                             w.frameGeometry().bottom() - w.geometry().bottom());
        w.hide();
        w.setGeometry(c.frame - frame);
        const QRect fitted = c.minimum.isValid()
            ? QRect(area.topLeft(), c.minimum.grownBy(frame))
            : c.fitted;
        nax::kit::showFitted(&w);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.frameGeometry() == fitted; }, 2000));
        EXPECT_EQ(w.frameGeometry(), fitted);
        EXPECT_TRUE(w.isVisible());
    }

    // never shown: its size fitted before it shows, its place once the platform gave it one
    QWidget fresh;
    fresh.resize(area.size() + QSize(200, 100));
    nax::kit::showFitted(&fresh);
    EXPECT_TRUE(QTest::qWaitFor([&] { return area.contains(fresh.frameGeometry()); }, 2000));
    EXPECT_TRUE(area.contains(fresh.frameGeometry())) << fresh.frameGeometry().width() << "x"
                                                      << fresh.frameGeometry().height();

    // where the operator moved it, and the size given, are kept while they fit, shown again or brought forward
    const QRect chosen(area.topLeft() + QPoint(30, 40), QSize(300, 200));
    fresh.setGeometry(chosen);
    const QRect chosenFrame = fresh.frameGeometry();
    for (bool hidden : {true, false}) {
        if (hidden) fresh.hide();
        nax::kit::showFitted(&fresh);
        QTest::qWait(20);
        EXPECT_EQ(fresh.frameGeometry(), chosenFrame) << hidden;
    }
    // dragged partly off the screen, it comes back in when the menu shows it
    fresh.move(end - QPoint(100, 100));
    nax::kit::showFitted(&fresh);
    EXPECT_EQ(fresh.frameGeometry(), QRect(end - QPoint(chosenFrame.width() - 1, chosenFrame.height() - 1),
                                           chosenFrame.size()));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---------------------------------------------------------------- grouping, widths, costs

TEST_F(Kit, GroupedRowsShowUnderGroupLinesThatOpenAndCloseWhileWalkAndExportKeepEveryRow)
{
    auto g = makeGrid();
    QApplication::processEvents();
    // the "Activ" header dragged onto the group panel
    auto* hdr = g->header();
    const QPoint from(hdr->sectionViewportPosition(g->columnOf("flag")) + 10, hdr->height() / 4);
    const QPoint panel = hdr->viewport()->mapFrom(g.get(), g->groupPanel()->geometry().center());
    QTest::mousePress(hdr->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(hdr->viewport(), panel);
    QTest::mouseRelease(hdr->viewport(), Qt::LeftButton, {}, panel);
    QApplication::processEvents();
    EXPECT_EQ(g->groupedFields(), QStringList{"flag"});
    nax::kit::GroupRowsModel* gr = g->groupRows();
    ASSERT_NE(gr, nullptr);
    ASSERT_EQ(g->view()->model(), gr);
    // what the view shows, line by line: a group's caption or a row's id
    auto lines = [&] {
        QStringList out;
        for (int i = 0; i < gr->rowCount(); ++i)
            out << (gr->isGroupLine(i) ? gr->groupCaption(i)
                                       : gr->index(i, g->columnOf("id")).data(nax::kit::TypedValueRole).toString());
        return out;
    };
    auto lineOf = [&](const QString& caption) { return lines().indexOf(caption); };
    EXPECT_EQ(lines(), (QStringList{"Activ: (gol) (1)", "5", "Activ: False (2)", "2", "4", "Activ: True (3)", "1", "3", "6"}));
    // a sort applies inside the groups
    g->sortBy("amount", Qt::DescendingOrder);
    EXPECT_EQ(lines(), (QStringList{"Activ: (gol) (1)", "5", "Activ: False (2)", "4", "2", "Activ: True (3)", "6", "1", "3"}));
    g->sortBy("id");

    // a double click closes a group; its rows are still there for the walk and the export
    const QRect falseLine = g->view()->visualRect(gr->index(lineOf("Activ: False (2)"), g->columnOf("name")));
    QTest::mouseDClick(g->view()->viewport(), Qt::LeftButton, {}, falseLine.center());
    EXPECT_EQ(lines(), (QStringList{"Activ: (gol) (1)", "5", "Activ: False (2)", "Activ: True (3)", "1", "3", "6"}));
    EXPECT_EQ(g->visibleRowCount(), 6);
    QList<int> walked;
    nax::kit::walkShownRows(*g, {}, [&](const nax::kit::WalkRow& r) { walked << r.value("id").toInt(); });
    EXPECT_EQ(walked, (QList<int>{5, 2, 4, 1, 3, 6}));
    const QString path = tmp.filePath("docs/grouped.xlsx");
    nax::kit::exportGridToXlsx(*g, path);
    const auto cells = naxtest::readXlsxSheet(path);
    EXPECT_EQ(sheetRows(cells), 7);
    EXPECT_EQ(cells.value("A3").value, "2");
    EXPECT_EQ(cells.value("A4").value, "4");

    // the filter row still applies; a closed group stays closed
    g->setFilterText("name", "alfa");
    EXPECT_EQ(lines(), (QStringList{"Activ: False (1)", "Activ: True (2)", "1", "6"}));
    // on its line, "+" opens it again
    g->view()->setCurrentIndex(gr->index(lineOf("Activ: False (1)"), 0));
    QTest::keyClick(g->view(), Qt::Key_Plus);
    EXPECT_EQ(lines(), (QStringList{"Activ: False (1)", "4", "Activ: True (2)", "1", "6"}));
    // picking a row in the grid makes it the query's row; a group line does not move it
    g->view()->setCurrentIndex(gr->index(lines().indexOf("6"), g->columnOf("name")));
    EXPECT_EQ(q->value("id").toInt(), 6);
    g->view()->setCurrentIndex(gr->index(0, g->columnOf("name")));
    EXPECT_EQ(q->value("id").toInt(), 6);
    g->clearFilter();

    // a second level under the first
    g->groupBy("amount");
    ASSERT_EQ(g->groupRows(), gr);
    EXPECT_EQ(gr->rowCount(), 3 + 6 + 6);
    EXPECT_EQ(gr->groupLevel(1), 1);
    EXPECT_EQ(gr->groupCaption(1), "Valoare: -3.00 (1)");

    g->ungroup();
    EXPECT_EQ(g->groupRows(), nullptr);
    EXPECT_EQ(g->view()->model(), g->proxy());
    EXPECT_EQ(g->view()->model()->rowCount(), 6);
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join("|").toStdString();
}

TEST_F(Kit, ColumnsFitTheirContentAtTheFirstFillAndKeepTheOperatorsWidthsAndOrder)
{
    Query q3(con.get(), "select id, name, 'Factura trimisa anterior la ANAF (' || name || ')' as stare, flag "
                        "from kit_row where id < 6 order by id");
    NaxGrid g3(&q3, {{"id"}, {"name", "Denumirea partenerului"}, {"stare"}, {"flag"}});
    g3.resize(900, 400);
    g3.show();
    QApplication::processEvents();
    q3.open();
    QTableView* v = g3.view();
    const QFontMetrics fm(v->font());
    for (int c = 0; c < 4; ++c) {
        const QString caption = g3.caption(c);
        EXPECT_GT(v->columnWidth(c), QFontMetrics(g3.header()->font()).horizontalAdvance(caption)) << caption.toStdString();
        for (int r = 0; r < g3.visibleRowCount(); ++r)
            EXPECT_GT(v->columnWidth(c), fm.horizontalAdvance(g3.textAt(r, g3.model()->columns()[c].field)))
                << caption.toStdString() << " row " << r;
    }

    // what the operator sets stays through filtering, re-reading and a new opening
    auto* hdr = g3.header();
    const int stare = g3.columnOf("stare");
    hdr->resizeSection(stare, 55);
    hdr->moveSection(hdr->visualIndex(stare), 0);
    g3.setFilterText("name", "a");
    EXPECT_EQ(g3.visibleRowCount(), 5);
    g3.setFilterText("name", "alfa");
    EXPECT_EQ(g3.visibleRowCount(), 2);
    q3.refresh();
    q3.close();
    q3.open();
    EXPECT_EQ(v->columnWidth(stare), 55);
    EXPECT_EQ(hdr->visualIndex(stare), 0);
    EXPECT_EQ(g3.visibleColumns().first(), stare);
}

TEST_F(Kit, ColumnsFitAgainWhenLongerRowsComeAndMeasureTheStyledCaptions)
{
    // a grid filled before it is shown, under a style sheet with bold captions,
    // then filled again with longer values (a later search)
    Query q4(con.get(), "select id, name as text_lung_de_tot, amount as val_cu_tva_mc from kit_row "
                        "where id in (1, 2, 3) order by id");
    NaxGrid g4(&q4, {{"id"}, {"text_lung_de_tot"}, {"val_cu_tva_mc"}});
    g4.setStyleSheet("QHeaderView::section { font-weight: bold; padding: 3px; }");
    q4.open();
    g4.resize(900, 400);
    g4.show();
    QApplication::processEvents();
    QFont bold = g4.header()->font();
    bold.setBold(true);
    QTableView* v = g4.view();
    for (const char* f : {"text_lung_de_tot", "val_cu_tva_mc"})
        EXPECT_GT(v->columnWidth(g4.columnOf(f)), QFontMetrics(bold).horizontalAdvance(f)) << f;
    const int before = v->columnWidth(g4.columnOf("text_lung_de_tot"));

    q4.setSql("select id, 'Factura trimisa anterior la ANAF (' || name || ') si acceptata' as text_lung_de_tot, "
              "amount as val_cu_tva_mc from kit_row where id in (1, 2, 3) order by id");
    q4.open();
    const int col = g4.columnOf("text_lung_de_tot");
    EXPECT_GT(v->columnWidth(col), before);
    for (int r = 0; r < g4.visibleRowCount(); ++r)
        EXPECT_GE(v->columnWidth(col), QFontMetrics(v->font()).horizontalAdvance(g4.textAt(r, "text_lung_de_tot")));

    // shown before any search: the captions are whole all the same
    Query q5(con.get(), "select id as data_ultim_email_trimis from kit_row");
    NaxGrid g5(&q5, {{"data_ultim_email_trimis"}});
    g5.setStyleSheet("QHeaderView::section { font-weight: bold; padding: 3px; }");
    g5.show();
    QApplication::processEvents();
    EXPECT_GT(g5.view()->columnWidth(0), QFontMetrics(bold).horizontalAdvance("data_ultim_email_trimis"));
}

TEST_F(Kit, AMoveOfTheCurrentRowRedrawsTheRowHeaderWithoutAnnouncingIt)
{
    auto g = makeGrid();
    int announced = 0;
    QObject::connect(g->model(), &QAbstractItemModel::headerDataChanged, g.get(),
                     [&](Qt::Orientation o, int first, int last) {
                         if (o == Qt::Vertical) announced += last - first + 1;
                     });
    // nor lays out the window again for the navigator's new position text
    QWidget* nav = g->findChild<QWidget*>("navigator");
    ASSERT_TRUE(nav);
    QCoreApplication::processEvents();
    EventCount layouts(QEvent::LayoutRequest);
    nav->installEventFilter(&layouts);
    g->findChild<QToolButton*>("navNext")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(layouts.n, 0);
    EXPECT_EQ(g->navigatorInfo()->text(), "2 / 6");
    EXPECT_EQ(q->value("id").toInt(), 2);
    EXPECT_EQ(announced, 0);  // an announced change makes the view measure its row header anew
    EXPECT_EQ(g->model()->headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), "");
    EXPECT_EQ(g->model()->headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QString::fromUtf8("\u25B6"));
}

TEST_F(Kit, ACharacterTypedInTheFilterRowMakesTheFirstShownRowCurrent)
{
    // how long it takes is the benchmark's (row 3); here only what it does
    Query big(con.get(), "select g as id, 'Factura ' || g as name from generate_series(1, 200) g");
    NaxGrid grid(&big, {{"id"}, {"name"}});
    grid.resize(600, 400);
    grid.show();
    big.open();
    big.setCurrentRow(3);  // '7' is in row 7's name, not in row 4's
    QApplication::processEvents();
    QTest::keyClick(grid.filterEditor("name"), '7');
    QApplication::processEvents();
    EXPECT_EQ(big.value("id").toInt(), 7);
    EXPECT_EQ(grid.visibleRowCount(), 38);  // 7, 17, 27 ... 70-79, 170-179
    EXPECT_EQ(grid.currentVisibleRow(), 0);
}

TEST_F(Kit, TypingInACellBeginsTheRowsEditAndEscapeThereUndoesOnlyWhatItBegan)
{
    auto g = makeGrid();
    QTableView* v = g->view();
    v->setCurrentIndex(g->proxy()->index(1, g->columnOf("name")));
    ASSERT_EQ(q->value("id").toInt(), 2);
    auto editor = [&] { return v->indexWidget(v->currentIndex()); };

    QTest::keyClick(v, 'x');
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(q->state(), Query::State::Edit);
    EXPECT_EQ(g->model()->headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QString::fromUtf8("\u270E"));
    QTest::keyClick(editor(), Qt::Key_Escape);
    EXPECT_EQ(q->state(), Query::State::Browse);
    EXPECT_EQ(q->value("name").toString(), "beta srl");

    // a cell left with Tab keeps its value; Escape in the next cell undoes that cell only
    QTest::keyClick(v, 'y');
    QTest::keyClick(editor(), Qt::Key_Tab);
    EXPECT_EQ(q->value("name").toString(), "y");
    // Tab opened the next cell's editor
    ASSERT_EQ(v->currentIndex().column(), g->columnOf("amount"));
    ASSERT_NE(editor(), nullptr);
    QTest::keyClick(editor(), '5');
    QTest::keyClick(editor(), Qt::Key_Escape);
    EXPECT_EQ(q->state(), Query::State::Edit);
    EXPECT_EQ(q->value("name").toString(), "y");
    g->findChild<QToolButton*>("navCancel")->click();
    EXPECT_EQ(q->state(), Query::State::Browse);
    EXPECT_EQ(db->scalar("select name from kit_row where id = 2"), "beta srl");
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join("|").toStdString();
}
