/*
 * Runs the tests through GoogleTest, which owns and deletes the environment.
 */
#include "drawtest.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new drawtest::GlyphCacheEnvironment);
    return RUN_ALL_TESTS();
}
