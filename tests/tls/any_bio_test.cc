#include "tls/any_bio.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>

#include <memory>
#include <string>

#include "tls/errors.h"

namespace gxr::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A pair of BIOs whose write side holds at most `room` bytes, so a larger
// write is taken only in part.
struct Pair {
  explicit Pair(size_t room) {
    BIO* a = nullptr;
    BIO* b = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&a, room, &b, room), 1);
    writer.reset(a);
    reader.reset(b);
  }
  BioPtr writer, reader;
};

TEST(AnyBioTest, ReadsAndWritesThroughTheBio) {
  Pair p(64);
  AnyBio w(p.writer.get()), r(p.reader.get());
  IoResult wr = w.Write("hello");
  EXPECT_TRUE(wr.ok());
  EXPECT_EQ(wr.n, 5u);

  char buf[3];
  IoResult rd = r.Read(buf);
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(std::string(buf, rd.n), "hel");
  rd = r.Read(buf);
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(std::string(buf, rd.n), "lo");

  // Nothing left: the end-of-stream error, not a count of -1.
  rd = r.Read(buf);
  EXPECT_EQ(rd.n, 0u);
  EXPECT_TRUE(rd.status.error().Is(EofError()));

  // Empty buffers touch nothing.
  EXPECT_TRUE(r.Read(std::span<char>()).ok());
  EXPECT_TRUE(w.Write("").ok());
}

TEST(AnyBioTest, ShortAndFailedWritesAnswerTheirCountAndAnError) {
  Pair p(4);
  AnyBio w(p.writer.get());
  IoResult wr = w.Write("abcdefgh");
  EXPECT_EQ(wr.n, 4u);
  ASSERT_FALSE(wr.ok());
  EXPECT_EQ(wr.status.error().message(), "BIO write failed");

  // Full: the library answers -1, which is no count at all.
  wr = w.Write("x");
  EXPECT_EQ(wr.n, 0u);
  EXPECT_TRUE(wr.status.error().Is(BioWriteFailedError()));
}

}  // namespace
}  // namespace gxr::tls
