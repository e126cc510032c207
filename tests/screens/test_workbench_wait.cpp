// The workbench while the authority is slow to answer: the window keeps
// drawing, shows the wait cursor, and the buttons pressed meanwhile start
// nothing, neither then nor afterwards.

#include "test_workbench_fixture.h"
#include "wait_probe.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace {

const char* kState = "/prod/FCTEL/rest/stareMesaj";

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
