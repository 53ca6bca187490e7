/*
 * Checks that an error carries both text and identity: errorf formats the message and links the
 * Error passed to it, is searches along those links, and Result holds either a value or an error.
 */
#include "agent/lib/error.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(Error, WrappingKeepsIdentityAndText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");

  Error base("connection refused");
  Error wrapped = errorf("enrollment failed: {}", base);
  Error twice = errorf("{} (run: sudo vellmor-agent install --token <token>)", wrapped);
  EXPECT_EQ(twice.message(), "enrollment failed: connection refused (run: sudo vellmor-agent install --token <token>)");
  EXPECT_TRUE(twice.is(base));
  EXPECT_TRUE(twice.is(wrapped));
  EXPECT_EQ(twice.cause(), wrapped);
  // The search goes from the wrapper to its cause, not back.
  EXPECT_FALSE(base.is(twice));
}

TEST(Error, SentinelsWithTheSameTextAreDistinct) {
  Error a = Error::sentinel("i/o timeout");
  // Identity decides, not wording: a sentinel created here is a different error from the library's
  // own.
  EXPECT_FALSE(a.is(errors::timeout));
  EXPECT_TRUE(errorf("read: {}", errors::timeout).is(errors::timeout));
  // A plain format without an Error argument wraps nothing.
  EXPECT_FALSE(errorf("{}", errors::timeout.message()).is(errors::timeout));
}

TEST(Error, ResultCarriesValueOrError) {
  auto parse = [](bool good) -> Result<int> {
    if (!good) return fail("bad input");
    return 42;
  };
  ASSERT_TRUE(parse(true));
  EXPECT_EQ(*parse(true), 42);
  EXPECT_EQ(parse(false).error().message(), "bad input");
}

}  // namespace
}  // namespace vlm
