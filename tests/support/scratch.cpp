/*
 * Turns a message into a non-fatal GoogleTest failure; the caller continues.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace testing_support {

void FailTheTest(const std::string& what) { ADD_FAILURE() << what; }

}  // namespace testing_support
