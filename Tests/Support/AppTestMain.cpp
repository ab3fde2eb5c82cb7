// The main of every application test program. CTest's environment does not reach the test listing that
// gtest_discover_tests runs at build time, so the platform and the home are set here.

#include "AppTestEnvironment.hpp"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    oskel::test::AppTestEnvironment environment;
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
