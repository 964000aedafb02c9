// ctest: threading
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/FatalError.h"
#include "foundation/threads/SequenceChecker.h"
#include "foundation/threads/Thread.h"

namespace Vel {
namespace {

// Runs the body on a thread of its own and returns once that thread has ended.
template <typename Body>
void OnOtherThread(Body body) {
    VelThread thread(body, "SequenceCheckerTest", VelThread::kKindWorker);
    thread.Start();
    thread.Join();
}

struct Owner {
    VEL_SEQUENCE_CHECKER(ownerSequence_);
    void Checked() { VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(ownerSequence_); }
    void Detach() { VEL_DETACH_FROM_SEQUENCE(ownerSequence_); }
};

// The test builds are debug builds: the checks are on there.
#ifndef NDEBUG

TEST(SequenceCheckerTest, BindsToTheFirstThreadUntilDetached) {
    std::vector<std::string> failures;  // written by the checking thread, read after its join
    ScopedSequenceCheckFailureHook hook([&](std::string_view where) { failures.emplace_back(where); });
    Owner owner;
    OnOtherThread([&] { owner.Checked(); });  // binds to that thread
    owner.Checked();                          // the test's thread is another one
    owner.Checked();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("ownerSequence_ called on a wrong thread at "), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("SequenceCheckerTest.cpp:"), std::string::npos) << failures[0];

    // Detached, it binds to the next thread that checks, and the old one is the wrong one now.
    owner.Detach();
    failures.clear();
    owner.Checked();
    owner.Checked();
    EXPECT_TRUE(failures.empty());
    OnOtherThread([&] { owner.Checked(); });
    EXPECT_EQ(failures.size(), 1u);
}

TEST(SequenceCheckerTest, EachCheckerHasItsOwnThread) {
    std::vector<std::string> failures;
    ScopedSequenceCheckFailureHook hook([&](std::string_view where) { failures.emplace_back(where); });
    Owner mine;
    Owner theirs;
    mine.Checked();
    OnOtherThread([&] { theirs.Checked(); });
    mine.Checked();
    EXPECT_TRUE(failures.empty());
}

// Without a hook a check on a wrong thread is a fatal error that names the check's place.
TEST(SequenceCheckerDeathTest, AWrongThreadIsAFatalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Owner owner;
            owner.Checked();
            OnOtherThread([&] { owner.Checked(); });
        },
        ::testing::ExitedWithCode(kFatalExitCode), "CrashInfo=ownerSequence_ called on a wrong thread at .*");
}

#endif

}  // namespace
}  // namespace Vel
