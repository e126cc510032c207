// A suite whose set-up fails when NAX_FAIL_SETUP is set, the way a fixture
// fails when its server cannot start ("fail": an assertion, "throw": the
// fixture's exception); without it the suite passes. check_skips_test.sh
// runs it each way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

class SetupFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* how = std::getenv("NAX_FAIL_SETUP");
        if (!how) return;
        if (std::string(how) == "throw") throw std::runtime_error("the server did not start");
        FAIL() << "the server did not start";
    }
};

TEST_F(SetupFailure, First) { SUCCEED(); }
TEST_F(SetupFailure, Second) { SUCCEED(); }
