// hPrevInstance: nonzero exactly while another copy of the same program runs.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::Child;

TEST(Instance, SecondCopySeesThePreviousOneAndNotAfterItWasKilled) {
  const std::string program = BuiltProgram("instance-host");
  Child first({program});
  ASSERT_EQ(first.ReadLine(), "first");

  Child second({program});
  EXPECT_EQ(second.ReadLine(), "second");
  EXPECT_EQ(second.Wait(), 0);

  first.Kill(SIGKILL);  // no chance to clean anything up
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);

  Child third({program});
  EXPECT_EQ(third.ReadLine(), "first") << "the claim went with the killed copy";
  third.CloseInput();
  EXPECT_EQ(third.Wait(), 0);
}

}  // namespace
