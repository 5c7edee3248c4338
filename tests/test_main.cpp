// The unit tests' entry point. Like the program, a test process ends through
// _exit: background jobs that the core started are still running, and static
// destructors (and library clean-up at exit) must not pull state from under
// them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    ::_exit(result);
}
