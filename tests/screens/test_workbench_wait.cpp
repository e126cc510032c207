// The workbench while the authority is slow to answer: the window keeps
// drawing, shows the wait cursor, and the buttons pressed meanwhile start
// nothing, neither then nor afterwards.

#include "test_workbench_fixture.h"
#include "wait_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QGuiApplication>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include "gui_wait.h"

namespace {

const char* kState = "/prod/FCTEL/rest/stareMesaj";
const QString kLimitLine = ", ANAF a refuzat apelul: limita de apeluri pe minut a fost atinsa (429). Se asteapta";

}  // namespace

class WorkbenchWaitTest : public WorkbenchTest {
protected:
    void SetUp() override
    {
        WorkbenchTest::SetUp();
        wb()->show();
        QCoreApplication::processEvents();
    }
    // the state queries the authority has received, answered or not
    std::function<bool()> stateQueries(int n)
    {
        return [this, n] { return count(kState) == n; };
    }
    // the next state query (after `before` others) is answered late
    void slowStateAnswer(int before = 0)
    {
        for (int i = 0; i < before; ++i) sb->script(QJsonObject{{"host", host()}, {"path", kState}, {"passthrough", true}});
        sb->script(QJsonObject{{"host", host()}, {"path", kState}, {"passthrough", true}, {"delay_ms", 1500}});
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, WorkbenchWaitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Token" : "Certificate"; });

TEST_P(WorkbenchWaitTest, ASlowStateAnswerLeavesTheWindowDrawingAndTakesNoPress)
{
    stateWillBe("5001000004", "ok");
    search();
    select("1004");
    slowStateAnswer();
    naxtest::WaitProbe probe(wb(), wb()->ButtonVerifStatusFact, {stateQueries(1)});
    probe.click();

    EXPECT_TRUE(naxtest::waitedDrawing(probe.stages[0]));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // the presses made while it waited ran the action neither then nor after
    EXPECT_EQ(count(kState), 1);
    const QStringList m = memo();
    ASSERT_EQ(m.size(), 2) << m.join("\n").toStdString();
    EXPECT_EQ(m[0], "nrFact=1004, stare actualizata");
    EXPECT_TRUE(m[1].startsWith("nrFact=1004, content=<?xml"));
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(wb()->isVisible());
}

TEST_P(WorkbenchWaitTest, AWalkWaitingForItsLastRowKeepsDrawing)
{
    stateWillBe("5001000003", "ok");
    stateWillBe("5001000004", "nok");
    search();
    slowStateAnswer(1);
    naxtest::WaitProbe probe(wb(), wb()->ButtonVerifStatusTot, {stateQueries(2)});
    probe.click();

    EXPECT_TRUE(naxtest::waitedDrawing(probe.stages[0]));
    EXPECT_EQ(count(kState), 2);
    EXPECT_EQ(memo(), (QStringList{"Incepe verificare stare", sep(), "nrFact=1004, stare actualizata",
                                   "nrFact=1003, stare actualizata", "Sfarsit verificare stare", sep()}));
    EXPECT_EQ(recordOf("1003", "stare"), "ok");
}

// The authority's call limit (429) in a walk: the wait is that of a request,
// with its explanation on screen and the time left, and its only way out.
class WorkbenchLimitWaitTest : public WorkbenchWaitTest {
protected:
    struct Seen {
        bool pausing = false;
        bool lineShown = false;   // the 429 line in the log's text, not held back
        bool linePainted = false;  // the log drawn after it, in the wait
        bool waitCursor = false;
        QString countdown;
        QString tab;  // the tab in front after the clicks
        QStringList logAfterClicks;
    };

    // The next state query is refused by the call limit, asking for `secs`.
    void limitOnNextState(int secs)
    {
        sb->script(QJsonObject{{"host", host()},
                               {"path", kState},
                               {"status", 429},
                               {"content_type", "application/json"},
                               {"body", "{\"message\":\"Too Many Requests\"}"},
                               {"headers", QJsonObject{{"Retry-After", QString::number(secs)}}}});
    }

    // Presses `button`; once the walk pauses, notes what is on screen, then
    // does `during` (the operator's clicks and keys), delivered at once.
    Seen pressAndWatch(QAbstractButton* button, const std::function<void()>& during)
    {
        Seen seen;
        struct Painted : QObject {
            Seen* seen;
            QPlainTextEdit* log;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint && nax::gui::isPausing() && log->toPlainText().contains(kLimitLine))
                    seen->linePainted = true;
                return false;
            }
        } painted;
        painted.seen = &seen;
        painted.log = wb()->Memo1;
        wb()->Memo1->viewport()->installEventFilter(&painted);
        bool acted = false;
        QElapsedTimer sincePause;
        QTimer timer;
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (!nax::gui::isPausing()) return;
            if (!seen.pausing) sincePause.start();
            seen.pausing = true;
            if (!seen.lineShown) {
                seen.lineShown = wb()->Memo1->toPlainText().contains(kLimitLine);
                const QCursor* c = QGuiApplication::overrideCursor();
                seen.waitCursor = c && c->shape() == Qt::WaitCursor;
                if (wb()->PanelAsteptare->isVisible()) seen.countdown = wb()->LabelAsteptare->text();
            }
            // (never drawn: the operator acts anyway after a while, the test fails on it)
            if (acted || (!seen.linePainted && sincePause.elapsed() < 5000)) return;
            acted = true;
            during();
            QCoreApplication::sendPostedEvents();
            seen.tab = wb()->PageControlMain->tabText(wb()->PageControlMain->currentIndex());
            seen.logAfterClicks = memo();
        });
        timer.start();
        button->click();
        timer.stop();
        wb()->Memo1->viewport()->removeEventFilter(&painted);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        return seen;
    }

    // Input as a window system delivers it: to the top-level window, which
    // hands it to the widget under the pointer, or with the focus.
    static void click(QWidget* w, const QPoint& at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(w->window()->windowHandle(), button, {}, w->mapTo(w->window(), at));
    }
    static void click(QWidget* w, Qt::MouseButton button = Qt::LeftButton) { click(w, w->rect().center(), button); }
    static void key(QWidget* w, Qt::Key k)
    {
        w->setFocus();
        QTest::keyClick(w->window()->windowHandle(), k);
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, WorkbenchLimitWaitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Token" : "Certificate"; });

TEST_P(WorkbenchLimitWaitTest, TheWaitShowsItsLineAndTimeLeftAndTakesNoOtherInput)
{
    stateWillBe("5001000004", "ok");
    stateWillBe("5001000003", "ok");
    search();
    limitOnNextState(2);
    const QString tabBefore = wb()->PageControlMain->tabText(wb()->PageControlMain->currentIndex());
    QTabBar* tabs = wb()->PageControlMain->tabBar();
    const Seen seen = pressAndWatch(wb()->ButtonVerifStatusTot, [&] {
        // another action, the log's Clear, another tab, a single state check
        click(wb()->Button1);
        click(tabs, tabs->tabRect(1).center());
        click(wb()->ButtonVerifStatusFact);
        key(wb()->ButtonVerifStatusFact, Qt::Key_Space);
        key(wb()->Memo1, Qt::Key_Delete);
        // beside the way out, or on it with another button
        click(wb()->LabelAsteptare);
        click(wb()->ButtonAnuleazaAsteptarea, Qt::RightButton);
        click(wb()->ButtonAnuleazaAsteptarea, Qt::MiddleButton);
    });

    ASSERT_TRUE(seen.pausing);
    EXPECT_TRUE(seen.lineShown);
    EXPECT_TRUE(seen.linePainted);
    EXPECT_TRUE(seen.waitCursor);
    EXPECT_EQ(seen.countdown, "Limita de apeluri ANAF (429): nrFact=1004 se reia peste 2 secunde. Esc sau "
                              "\"Anuleaza\" opreste actiunea.");
    // nothing the operator did meanwhile happened
    EXPECT_EQ(seen.tab, tabBefore);
    EXPECT_TRUE(seen.logAfterClicks.contains(
        "nrFact=1004, ANAF a refuzat apelul: limita de apeluri pe minut a fost atinsa (429). Se asteapta 2 secunde, "
        "apoi se reia factura."));
    EXPECT_FALSE(wb()->PanelAsteptare->isVisible());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // the refused row went again, and no other state query was made
    EXPECT_EQ(count(kState), 3);
    const QStringList m = memo();
    EXPECT_EQ(m.filter("stare actualizata").size(), 2) << m.join("\n").toStdString();
    EXPECT_EQ(m.mid(m.size() - 2), (QStringList{"Sfarsit verificare stare", sep()}));
    EXPECT_EQ(recordOf("1004", "stare"), "ok");
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
}

TEST_P(WorkbenchLimitWaitTest, EscapeOrCancelEndsTheWaitAndTheWalkWithItsEndLine)
{
    search();
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Esc" : "Anuleaza");
        const int asked = count(kState);
        limitOnNextState(30);
        const Seen seen = pressAndWatch(wb()->ButtonVerifStatusTot, [&] {
            if (escape) key(wb()->cxGrid1, Qt::Key_Escape);
            else click(wb()->ButtonAnuleazaAsteptarea);
        });
        ASSERT_TRUE(seen.linePainted);
        EXPECT_EQ(count(kState), asked + 1);  // the refused row is not asked again, nor any after it
        const QStringList lines = wb()->Memo1->lines();
        EXPECT_EQ(lines.mid(lines.size() - 4),
                  (QStringList{"Verificarea a fost oprita de operator in asteptarea limitei de apeluri ANAF (429), la "
                               "nrFact=1004; 2 facturi nu au fost verificate.",
                               sep(), "Sfarsit verificare stare", sep()}));
        EXPECT_FALSE(wb()->PanelAsteptare->isVisible());
        EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    }

    // sending all stops as well, at its state check: nothing is uploaded
    limitOnNextState(30);
    const Seen seen = pressAndWatch(wb()->ButtonTrimiteXmlFactTot, [&] { click(wb()->ButtonAnuleazaAsteptarea); });
    ASSERT_TRUE(seen.linePainted);
    EXPECT_TRUE(uploads().isEmpty());
    EXPECT_EQ(memo().last(), sep());
    EXPECT_TRUE(memo().contains("Sfarsit verificare stare"));
    EXPECT_FALSE(memo().contains("Incepe transmitere XML facturi"));

    // and at an upload: neither the refused invoice nor any after it goes
    int sendable = 0;
    for (const QString& nr : shownNumbers())
        sendable += db->scalar("select motiv_netransmitere is null from view_efact_doc_de_trimis where nr_doc = $1",
                               {nr}) == "t";
    ASSERT_GE(sendable, 3);
    const QString upload = "/prod/FCTEL/rest/upload*";
    sb->script(QJsonArray{QJsonObject{{"host", host()}, {"path", upload}, {"passthrough", true}},
                          QJsonObject{{"host", host()},
                                      {"path", upload},
                                      {"status", 429},
                                      {"content_type", "application/json"},
                                      {"body", "{\"message\":\"Too Many Requests\"}"},
                                      {"headers", QJsonObject{{"Retry-After", "30"}}}}});
    const Seen atUpload =
        pressAndWatch(wb()->ButtonTrimiteXmlFactTot, [&] { click(wb()->ButtonAnuleazaAsteptarea); });
    ASSERT_TRUE(atUpload.linePainted);
    const QJsonArray sent = uploads();
    ASSERT_EQ(sent.size(), 2);
    const QString refused = numberOf(sent[1]);
    EXPECT_EQ(recordOf(numberOf(sent[0]), "index_incarcare").left(7), "5001000");
    const QStringList lines = wb()->Memo1->lines();
    EXPECT_EQ(lines.mid(lines.size() - 4),
              (QStringList{"Transmiterea a fost oprita de operator in asteptarea limitei de apeluri ANAF (429), la "
                           "nrFact=" + refused + "; " + QString::number(sendable - 1) +
                               " facturi nu au fost transmise.",
                           sep(), "Sfarsit transmitere XML facturi", sep()}));
    EXPECT_FALSE(wb()->PanelAsteptare->isVisible());
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
}
