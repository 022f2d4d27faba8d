/*
 * Enters the sandbox before running the tests, but not to list them.
 */
#include <gtest/gtest.h>

#include "tests/sandbox/sandbox.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests))
        sandbox::enter();
    return RUN_ALL_TESTS();
}
