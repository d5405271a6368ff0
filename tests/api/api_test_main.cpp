// The API tests run as a made-up user "apitester" who is a member of the "operator" group, so
// the methods are allowed; tests that need other users start children of their own.
#include "user_db.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vbapi::run_under_user_db(argv, APITEST_USER_DB_DIR,
                             {"apitester", {{"operator", {"apitester"}}}});
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
