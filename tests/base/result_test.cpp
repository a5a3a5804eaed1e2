/*
 * Pins down how failures are classed: a system error number, a std::error_code or a Refusal goes
 * in, and an Error with a code, a number and a text comes out. wrap() may only put words in front
 * of the text; code, number and refusal pass through it, so a caller can still tell the kind of
 * failure after several layers. Result is checked last, for its fallback value when it holds an
 * Error.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <future>
#include <system_error>

namespace torvane {
namespace {

TEST(ErrorCode, FromTheSystemErrorNumber) {
  struct Case {
    int e;
    ErrorCode want;
  } cases[] = {
      {ENOENT, ErrorCode::notFound},
      {ENOTDIR, ErrorCode::notFound},
      {EEXIST, ErrorCode::exists},
      {ENOTEMPTY, ErrorCode::exists},
      {EBUSY, ErrorCode::busy},
      {EAGAIN, ErrorCode::busy},
      {EWOULDBLOCK, ErrorCode::busy},
      {ETXTBSY, ErrorCode::busy},
      {EFBIG, ErrorCode::tooLarge},
      {E2BIG, ErrorCode::tooLarge},
      {ENAMETOOLONG, ErrorCode::tooLarge},
      {ECANCELED, ErrorCode::cancelled},
      {ETIMEDOUT, ErrorCode::deadline},
      // A full disk is not a file too large, and only a confined walk knows what EXDEV and ELOOP mean.
      {ENOSPC, ErrorCode::other},
      {EDQUOT, ErrorCode::other},
      {EXDEV, ErrorCode::other},
      {ELOOP, ErrorCode::other},
      {EIO, ErrorCode::other},
      {EACCES, ErrorCode::other},
      {EMFILE, ErrorCode::other},
      {0, ErrorCode::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOfErrno(c.e), c.want) << c.e;
    Error err = Error::fromErrno(c.e, "open a.txt: words");
    EXPECT_EQ(err.code(), c.want) << c.e;
    // The raw number is kept even where the code is other, so EIO and EACCES can still be told
    // apart. The text is taken as given, with nothing added.
    EXPECT_EQ(err.sysErr(), c.e);
    EXPECT_EQ(err.text(), "open a.txt: words");
    EXPECT_FALSE(err.refusal());
  }
}

TEST(ErrorCode, WrapKeepsCodeNumberAndRefusal) {
  Error inner = Error::fromErrno(ENOENT, "open a.txt: no such file or directory");
  // The outermost word comes first in the text, since each wrap() puts its own in front.
  Error outer = wrap(wrap(inner, "put"), "copy");
  EXPECT_EQ(outer.text(), "copy: put: open a.txt: no such file or directory");
  EXPECT_EQ(outer.code(), ErrorCode::notFound);
  EXPECT_EQ(outer.sysErr(), ENOENT);
  EXPECT_FALSE(outer.refusal());

  // 403 has no code of its own, so code() says other and the number has to be read from refusal().
  Error refused = wrap(Refusal{403, "not yours"}, "sharing");
  EXPECT_EQ(refused.text(), "sharing: not yours");
  ASSERT_TRUE(refused.refusal());
  EXPECT_EQ(refused.refusal()->code, 403);
  EXPECT_EQ(refused.code(), ErrorCode::other);

  Error late = wrap(Error("smtp: timed out", ErrorCode::deadline), "mail");
  EXPECT_EQ(late.code(), ErrorCode::deadline);
  // A code can be given without a system error behind it; the number is then 0.
  EXPECT_EQ(late.sysErr(), 0);
}

TEST(ErrorCode, ARefusalOf404IsNotFound) {
  EXPECT_EQ(Error(Refusal{404, "no such path"}).code(), ErrorCode::notFound);
  EXPECT_EQ(Error(Refusal{404, "no such path"}).text(), "no such path");
  EXPECT_EQ(wrap(Refusal{404, "no such path"}, "read").code(), ErrorCode::notFound);
  // 404 alone is translated: even 409 and 413 do not become exists or tooLarge.
  for (int code : {400, 403, 409, 413, 500}) EXPECT_EQ(Error(Refusal{code, "no"}).code(), ErrorCode::other) << code;
}

TEST(ErrorCode, FromALibrarysErrorCode) {
  Error system = Error::fromErrorCode(std::error_code(ENOENT, std::system_category()), "mkdir x: gone");
  EXPECT_EQ(system.code(), ErrorCode::notFound);
  EXPECT_EQ(system.sysErr(), ENOENT);
  EXPECT_EQ(system.text(), "mkdir x: gone");
  // std::errc values belong to the generic category, which uses the POSIX numbers, so EEXIST comes
  // through as it does from the system category.
  Error generic = Error::fromErrorCode(std::make_error_code(std::errc::file_exists), "rename: taken");
  EXPECT_EQ(generic.code(), ErrorCode::exists);
  EXPECT_EQ(generic.sysErr(), EEXIST);
  // A number of another category is no system error, whatever its value.
  Error other = Error::fromErrorCode(std::make_error_code(std::future_errc::no_state), "other");
  EXPECT_EQ(other.code(), ErrorCode::other);
  EXPECT_EQ(other.sysErr(), 0);
}

// Returns a string or an Error directly; Result converts from either.
Result<std::string> readOf(bool works) {
  if (works) return std::string("bytes");
  return Error::fromErrno(EIO, "read: input/output error");
}

TEST(ErrorCode, ResultValueOr) {
  EXPECT_EQ(readOf(true).value_or("none"), "bytes");
  EXPECT_EQ(readOf(false).value_or("none"), "none");
}

}  // namespace
}  // namespace torvane
