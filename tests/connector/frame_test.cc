// Request framing (PackFrame / pack) and frame reading (read), byte for byte.
#include "connector/frame.h"

#include <gtest/gtest.h>

#include "support/bytes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "connector/net_conn.h"
#include "connector/requests.h"

namespace gxr::korvel {
namespace {

constexpr auto& Hex = testsupport::SpacedHex;
using testsupport::Bytes;

// A stream over fixed bytes that hands out at most `chunk` bytes per Read
// and records what it was asked for.
class StringReader final : public ByteReader {
 public:
  // chunk caps each Read; the default SIZE_MAX hands out everything that remains at once.
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  // The largest request is recorded before the end check, so a request made after the data runs
  // out still counts.
  Result<size_t> Read(char* buf, size_t n) override {
    max_request_ = std::max(max_request_, n);
    // Once every byte has been handed out, each further Read returns EofError.
    if (pos_ >= data_.size()) return EofError();
    // k is the smallest of the request, the chunk and the bytes left; for example, n=10, chunk=4
    // and 3 left gives 3.
    const size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }
  size_t max_request() const { return max_request_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t max_request_ = 0;
};

// Writes the body as an empty map, the single byte 0x80.
Status EmptyMapBody(msgpack::Encoder& enc) {
  enc.WriteMapHeader(0);
  return OkStatus();
}

TEST(PackFrameTest, PingFrameIsFifteenBytes) {
  std::string buf;
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(PackFrame(buf, enc, 2, kCodePing, 0, EmptyMapBody).ok());
  // ce 00 00 00 0a is a uint32 length of 10. The header map holds key 0 = 0x40 (the kCodePing
  // code) and key 1 = sync 2, written as uint32 even though it is small. The empty-map body
  // follows.
  EXPECT_EQ(Hex(buf), "ce 00 00 00 0a 82 00 40 01 ce 00 00 00 02 80");
}

TEST(PackFrameTest, PackWritesRequestCodeAndBody) {
  std::string buf;
  msgpack::Encoder enc(buf);
  // pack given the ping request produces the same bytes as the PackFrame call above.
  ASSERT_TRUE(pack(buf, enc, 2, NewPingRequest(), 0, nullptr).ok());
  EXPECT_EQ(Hex(buf), "ce 00 00 00 0a 82 00 40 01 ce 00 00 00 02 80");

  // A body that fails (a space name without a schema) returns its error;
  // the caller cuts the buffer back.
  buf.clear();
  // Selecting by a space name fails when no schema is loaded.
  Status st = pack(buf, enc, 3, NewSelectRequest("tester"), 0, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), "Schema is not loaded");
}

TEST(PackFrameTest, StreamIdForms) {
  struct Case {
    uint64_t stream_id;
    std::string header;
    uint32_t len;
  };
  // A stream id adds key 0x0a, making the header a three-entry map. Ids up to 2^32 - 1 take a
  // 5-byte uint32, and larger ones a 9-byte uint64, so the length grows from 16 to 20.
  const std::vector<Case> cases = {
      {5, "83 00 40 01 ce 00 00 00 02 0a ce 00 00 00 05", 16},
      {4294967295ULL, "83 00 40 01 ce 00 00 00 02 0a ce ff ff ff ff", 16},
      {4294967296ULL, "83 00 40 01 ce 00 00 00 02 0a cf 00 00 00 01 00 00 00 00", 20},
  };
  for (const Case& c : cases) {
    std::string buf;
    msgpack::Encoder enc(buf);
    ASSERT_TRUE(PackFrame(buf, enc, 2, kCodePing, c.stream_id, EmptyMapBody).ok());
    // The length fits in the prefix's last byte because every length here is below 256.
    EXPECT_EQ(Hex(buf.substr(0, 5)), Hex(Bytes({0xce, 0, 0, 0, static_cast<int>(c.len)})));
    // This slice is the frame without its 5-byte prefix and the final 0x80 body byte, which leaves
    // only the header.
    EXPECT_EQ(Hex(buf.substr(5, buf.size() - 6)), c.header);
    EXPECT_EQ(buf.size(), 5 + c.len);
  }
}

TEST(PackFrameTest, FramesAppendBackToBackAndBodyErrorsPassThrough) {
  std::string buf = "xy";  // whatever was there before stays
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(PackFrame(buf, enc, 1, kCodePing, 0, EmptyMapBody).ok());
  // Sync 0x01020304 appears as ce 01 02 03 04, and kCodeEval as 0x08 under key 0.
  ASSERT_TRUE(PackFrame(buf, enc, 0x01020304, kCodeEval, 0, [](msgpack::Encoder& e) {
                e.WriteMapHeader(1);
                e.WriteUint(kKeyExpression);
                e.WriteStr("return 1");
                return OkStatus();
              }).ok());
  EXPECT_EQ(buf.substr(0, 2), "xy");
  StringReader r(buf.substr(2));
  // scratch is a prefix-sized buffer that read uses for the 5-byte length prefix.
  std::array<char, kFramePrefixSize> scratch{};
  Result<std::string> f1 = read(r, scratch);
  Result<std::string> f2 = read(r, scratch);
  ASSERT_TRUE(f1.ok() && f2.ok());
  EXPECT_EQ(Hex(*f1), "82 00 40 01 ce 00 00 00 01 80");
  EXPECT_EQ(Hex(f2->substr(0, 9)), "82 00 08 01 ce 01 02 03 04");
  // The two reads consume exactly the two frames and nothing more.
  EXPECT_EQ(r.consumed(), buf.size() - 2);

  const Error boom(Code::kInvalidArgument, "boom");
  Status st =
      PackFrame(buf, enc, 3, kCodePing, 0, [&](msgpack::Encoder&) -> Status { return boom; });
  ASSERT_FALSE(st.ok());
  // The body writer's error comes back as that same error, not wrapped.
  EXPECT_TRUE(st.error().SameAs(boom));
}

TEST(ReadFrameTest, HeaderOnlyReplyIsValid) {
  // {0x00: 0, 0x01: 2}, no body: L is the header's size.
  const std::string header = Bytes({0x82, 0x00, 0x00, 0x01, 0x02});
  // A chunk of 1 makes every byte a separate Read, so read has to loop over short reads.
  StringReader r(Bytes({0xce, 0, 0, 0, 5}) + header, 1);  // one byte per read
  std::array<char, kFramePrefixSize> scratch{};
  Result<std::string> f = read(r, scratch);
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_EQ(*f, header);
}

TEST(ReadFrameTest, BadPrefixIsRejectedBeforeReadingMore) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Each bad prefix is reported after its 5 bytes, and the trailing 0x80 is never read. 0xcf is
  // uint64 rather than uint32, and 0x40000001 is one past the 1 GiB limit.
  const std::vector<Case> cases = {
      {Bytes({0xcf, 0, 0, 0, 1, 0x80}), "Wrong response header"},
      {Bytes({0xce, 0, 0, 0, 0, 0x80}), "response should not be 0 length"},
      {Bytes({0xce, 0x40, 0, 0, 1, 0x80}),
       "response length 1073741825 exceeds the limit of 1073741824 bytes"},
      {Bytes({0xce, 0xff, 0xff, 0xff, 0xff, 0x80}),
       "response length 4294967295 exceeds the limit of 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    StringReader r(c.bytes);
    std::array<char, kFramePrefixSize> scratch{};
    Result<std::string> f = read(r, scratch);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().ToString(), c.error);
    EXPECT_EQ(r.consumed(), 5u);
  }
}

TEST(ReadFrameTest, EndOfStreamErrors) {
  std::array<char, kFramePrefixSize> scratch{};
  // An empty stream gives plain EOF because no frame had started; stopping inside the prefix or
  // the body gives unexpected EOF instead.
  StringReader empty("");
  Result<std::string> f = read(empty, scratch);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(EofError()));

  StringReader half_prefix(Bytes({0xce, 0}));
  f = read(half_prefix, scratch);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(UnexpectedEofError()));

  StringReader half_body(Bytes({0xce, 0, 0, 0, 4, 0x81, 0x00}));
  f = read(half_body, scratch);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(UnexpectedEofError()));
}

TEST(ReadFrameTest, BufferGrowsWithArrivingBytes) {
  // A peer claims a 1 GiB frame and sends 100 bytes: the reader must not
  // have asked for (and allocated) the claimed size.
  std::string lie = Bytes({0xce, 0x40, 0, 0, 0});
  lie += std::string(100, 'x');
  StringReader r(lie);
  std::array<char, kFramePrefixSize> scratch{};
  Result<std::string> f = read(r, scratch);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(UnexpectedEofError()));
  // No single request may exceed 64 KiB, which shows the buffer grows with the bytes that actually
  // arrive.
  EXPECT_LE(r.max_request(), 64u * 1024);

  // A real multi-chunk frame arrives whole.
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  std::string frame = Bytes({0xce, 0x00, 0x04, 0x93, 0xe0});  // 300000
  // 4096-byte chunks force many reads, and the trailing tail bytes are left unread.
  StringReader big(frame + body + "tail", 4096);
  f = read(big, scratch);
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_EQ(*f, body);
  EXPECT_EQ(big.consumed(), 5 + body.size());
}

TEST(ReadFrameTest, HasWholeFrameTellsWhetherReadNeedsTheStream) {
  struct Case {
    std::string bytes;
    bool whole;
  };
  const std::string frame = Bytes({0xce, 0, 0, 0, 5, 0x82, 0x00, 0x00, 0x01, 0x02});
  const std::vector<Case> cases = {
      {"", false},
      {frame.substr(0, 4), false},                  // part of the prefix
      {frame.substr(0, 5), false},                  // prefix without body
      {frame.substr(0, 9), false},                  // one byte short
      {frame, true},
      {frame + frame.substr(0, 3), true},           // a whole one, then a part
      {Bytes({0xcf, 0, 0, 0, 9}), true},            // read fails on it at once
  };
  for (const Case& c : cases) EXPECT_EQ(HasWholeFrame(c.bytes), c.whole) << Hex(c.bytes);
}

}  // namespace
}  // namespace gxr::korvel
