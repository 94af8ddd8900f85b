/*
 * Tests Error and Result. Wrapping prefixes text while keeping the innermost code and detail, and
 * WithCause keeps its own text but lets Is find the cause by identity. Errno errors name the
 * failed operation, and the GXR_ macros return early on failure.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace gxr {
namespace {

struct ServerDetail : ErrorDetail {
  explicit ServerDetail(int n) : number(n) {}
  // The detail's Text becomes the leaf's text in ToString, as the wrap test's expected string
  // shows.
  std::string Text() const override { return "server said no (" + std::to_string(number) + ")"; }
  int number;
};

TEST(ErrorTest, WrapChainsTextAndKeepsCodeAndDetail) {
  Error leaf(Code::kUnavailable, std::make_shared<ServerDetail>(48));
  Error mid = Error::Wrap("failed to identify", leaf);
  Error top = Error::Wrap("failed to dial", mid);
  EXPECT_EQ(top.ToString(), "failed to dial: failed to identify: server said no (48)");
  EXPECT_EQ(top.code(), Code::kUnavailable);
  ASSERT_NE(top.As<ServerDetail>(), nullptr);
  EXPECT_EQ(top.As<ServerDetail>()->number, 48);
  EXPECT_EQ(Error(Code::kUnknown, "x").As<ServerDetail>(), nullptr);
}

TEST(ErrorTest, WithCauseKeepsOwnTextAndReachableCause) {
  static const Error kEof(Code::kUnavailable, "EOF");
  Error e = Error::WithCause(Code::kUnknown, "All attempts fail:\n#1: EOF", kEof);
  EXPECT_EQ(e.ToString(), "All attempts fail:\n#1: EOF");
  EXPECT_TRUE(e.Is(kEof));
  // Is compares identity: an error with equal code and text does not match, while a copy of kEof
  // does.
  EXPECT_FALSE(Error(Code::kUnavailable, "EOF").Is(kEof)) << "identity, not text";
  Error copy = kEof;
  EXPECT_TRUE(Error::Wrap("read", copy).Is(kEof));
}

TEST(ErrorTest, ErrnoErrorNamesTheOperation) {
  Error e = ErrnoError("connect", ECONNREFUSED);
  EXPECT_EQ(e.code(), Code::kUnavailable);
  EXPECT_EQ(e.ToString().rfind("connect: ", 0), 0u);
}

Result<int> Half(int x) {
  if (x % 2) return Error(Code::kInvalidArgument, "odd");
  return x / 2;
}

Result<int> Quarter(int x) {
  GXR_ASSIGN_OR_RETURN(int h, Half(x));
  // For Quarter(6), Half gives 3, then this Half fails with "odd", and that error is returned
  // unchanged.
  GXR_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int x) {
  // A failure is returned prefixed with "CheckEven: ", so CheckEven(3) gives "CheckEven: odd".
  GXR_RETURN_IF_ERROR_WRAP(Half(x), "CheckEven");
  return OkStatus();
}

TEST(ResultTest, MacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().ToString(), "odd");
  EXPECT_TRUE(CheckEven(2).ok());
  EXPECT_EQ(CheckEven(3).error().ToString(), "CheckEven: odd");
  Result<std::string> s("abc");
  EXPECT_EQ(s->size(), 3u);
}

}  // namespace
}  // namespace gxr
