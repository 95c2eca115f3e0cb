#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
    // The same executable serves as the helper child of the tests that need a second process.
    if (const auto childExit = velmor::test::runChildMode()) return *childExit;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
