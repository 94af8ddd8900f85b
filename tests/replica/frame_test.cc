/*
 * Exercises the replication frame layer without a network: vector clocks, the bytes of outgoing
 * request frames, writing and reading frames, header decoding and the text forms of packets and
 * records. MemoryConn stands in for a connection. It serves a fixed input in chunks of a chosen
 * size and collects what is written, so a read can be cut at any byte. The local Frame helper
 * builds the layout the reader expects, a marker byte and a big-endian 32-bit length before the
 * payload. The read tests feed such frames to ReadFrame through a FrameBuffer and check its
 * capacity after each read.
 */
#include <gtest/gtest.h>

#include "support/bytes.h"

#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connector/dialer.h"
#include "connector/net_conn.h"
#include "replica/internal/frame.h"
#include "replica/header.h"
#include "replica/packet.h"
#include "replica/record.h"
#include "replica/vclock.h"

namespace gxr::replica {
namespace {

// Packed frames are compared against hex text written as space-separated byte pairs.
constexpr auto& Hex = testsupport::SpacedHex;

using internal::FrameBuffer;

// An in-memory stream: reads come from `input`, at most `chunk` bytes per
// call; writes are collected.
class MemoryConn final : public korvel::Conn {
 public:
  // The default chunk of 1 MiB (1 << 20) lets most inputs arrive in one read; tests pass 1 or 1000
  // to split frames across many reads.
  explicit MemoryConn(std::string input, size_t chunk = 1 << 20) : input_(std::move(input)), chunk_(chunk) {}
  Status Close() override { return OkStatus(); }
  Status Flush() override {
    ++flushes;
    return OkStatus();
  }
  korvel::Greeting Greeting() const override { return {}; }
  std::string LocalAddr() const override { return "mem"; }
  korvel::ProtocolInfo ProtocolInfo() const override { return {}; }
  // Once the input is used up it returns korvel::EofError; otherwise it copies the smallest of the
  // request, the chunk and what is left, so a read never returns zero bytes.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= input_.size()) return korvel::EofError();
    n = std::min({n, chunk_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::string RemoteAddr() const override { return "mem"; }
  // Every write is taken whole, so a short write never happens here.
  Result<size_t> Write(std::string_view bytes) override {
    written += bytes;
    return bytes.size();
  }

  // Both counters are public so tests can inspect what was sent and how often it was flushed.
  std::string written;
  int flushes = 0;

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Example: payload "abc" gives the marker, then 00 00 00 03, then "abc", eight bytes in all. The
// marker can be changed to show that the reader does not check it.
std::string Frame(std::string_view payload, char marker = '\xce') {
  std::string out(1, marker);
  const auto len = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.append(payload);
  return out;
}

// Set grows the clock to id + 1 and fills the gap with zeros, so Set(3, 9) on an empty clock
// prints four components.
TEST(VclockTest, SetGetCopy) {
  Vclock v;
  EXPECT_TRUE(v.empty());
  ASSERT_TRUE(v.Set(3, 9).ok());
  EXPECT_EQ(v.String(), "[0 0 0 9]");
  ASSERT_TRUE(v.Set(1, 5).ok());
  EXPECT_EQ(v.String(), "[0 5 0 9]");
  EXPECT_EQ(v.Get(1).value(), 5u);
  EXPECT_EQ(v.Get(31).value(), 0u);  // beyond the length, within the capacity
  EXPECT_EQ(v.Signature(), 14u);

  // Id 32 is refused because the capacity is 32, and the clock is left as it was.
  auto bad = v.Set(32, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "vclock id 32 > cap(32)");
  EXPECT_EQ(v.String(), "[0 5 0 9]");  // unchanged
  EXPECT_EQ(v.Get(32).error().ToString(), "vclock id 32 > cap(32)");

  // Copy must not share storage: changing the copy leaves the original's component 1 at 5.
  Vclock copy = v.Copy();
  ASSERT_TRUE(copy.Set(1, 6).ok());
  EXPECT_EQ(v.Get(1).value(), 5u);  // independent
  EXPECT_EQ(copy.capacity(), 32u);

  ASSERT_TRUE(v.Set(31, 1).ok());
  EXPECT_EQ(v.size(), 32u);

  // 33 entries need ids up to 32, so FromList fails on the first id past the capacity.
  std::vector<uint64_t> long_list(33, 1);
  auto too_long = Vclock::FromList(long_list);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().ToString(), "vclock id 32 > cap(32)");
  EXPECT_EQ(Vclock::FromList(std::vector<uint64_t>{0, 10, 0, 7}).value().String(), "[0 10 0 7]");
}

// Each case builds a header with a code and an optional sync, packs the body through PackFrame and
// compares the whole frame, length prefix included.
TEST(FrameTest, RequestBytes) {
  Vclock v = Vclock::FromList(std::vector<uint64_t>{0, 5, 0, 9}).value();
  struct Case {
    const char* name;
    requests::Code code;
    std::optional<uint64_t> sync;
    std::function<void(msgpack::Encoder&)> body;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"fetch snapshot", static_cast<requests::Code>(69), 1, internal::EncodeFetchSnapshotBody,
       "ce 00 00 00 0c 82 00 45 01 01 81 06 ce 00 00 00 00"},
      {"join", static_cast<requests::Code>(65), 300, [](msgpack::Encoder& e) { internal::EncodeJoinBody(e, "u"); },
       "ce 00 00 00 0b 82 00 41 01 cd 01 2c 81 24 a1 75"},
      {"subscribe anonymous", static_cast<requests::Code>(66), 2,
       [&](msgpack::Encoder& e) { internal::EncodeSubscribeBody(e, "i", "r", v, true); },
       "ce 00 00 00 16 82 00 42 01 02 84 24 a1 69 25 a1 72 26 83 01 05 02 00 03 09 50 c3"},
      {"subscribe registered", static_cast<requests::Code>(66), 2,
       [&](msgpack::Encoder& e) { internal::EncodeSubscribeBody(e, "i", "r", v, false); },
       "ce 00 00 00 14 82 00 42 01 02 83 24 a1 69 25 a1 72 26 83 01 05 02 00 03 09"},
      {"acknowledgement", requests::Code::kOk, std::nullopt,
       [&](msgpack::Encoder& e) { internal::EncodeAckBody(e, v); },
       "ce 00 00 00 0c 81 00 00 81 26 83 01 05 02 00 03 09"},
      {"acknowledgement of [7]", requests::Code::kOk, std::nullopt,
       [&](msgpack::Encoder& e) {
         internal::EncodeAckBody(e, Vclock::FromList(std::vector<uint64_t>{7}).value());
       },
       "ce 00 00 00 06 81 00 00 81 26 80"},
  };
  for (const auto& c : cases) {
    Header h;
    h.Code = c.code;
    h.CodeExist = true;
    // Sync is set only when the case has one; the acknowledgement cases leave it out.
    if (c.sync) {
      h.RequestID = *c.sync;
      h.RequestIDExist = true;
    }
    std::string out;
    internal::PackFrame(out, h, c.body);
    EXPECT_EQ(Hex(out), c.hex) << c.name;
  }

  Header with_replica;
  with_replica.Code = requests::Code::kOk;
  with_replica.ReplicaIDExist = true;
  with_replica.ReplicaID = 4;
  std::string out = "xx";  // frames are appended
  internal::PackFrame(out, with_replica, [](msgpack::Encoder& e) { e.WriteMapHeader(0); });
  EXPECT_EQ(Hex(out), "78 78 ce 00 00 00 06 82 00 00 02 04 80");
}

// WriteFrame passes the bytes through unchanged and flushes once per call.
TEST(FrameTest, WriteFrameFlushes) {
  MemoryConn conn("");
  ASSERT_TRUE(internal::WriteFrame(conn, "abc").ok());
  EXPECT_EQ(conn.written, "abc");
  EXPECT_EQ(conn.flushes, 1);
}

TEST(FrameTest, ReadFrameAndBufferGrowth) {
  const std::string payload(100, 'x');
  {
    MemoryConn conn(Frame(payload));
    // A 20-byte buffer grows to the 100-byte payload and no further.
    FrameBuffer buf(20);
    auto f = internal::ReadFrame(conn, buf);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, payload);
    EXPECT_EQ(buf.capacity(), 100u);  // no more than the frame
  }
  {
    // The length prefix needs no room in the buffer.
    MemoryConn conn(Frame("abc"));
    FrameBuffer buf(4);
    auto f = internal::ReadFrame(conn, buf);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, "abc");
    EXPECT_EQ(buf.capacity(), 4u);
  }
  {
    // A frame larger than the first read step grows in steps and keeps
    // what it read before each.
    std::string big(300 * 1024, 'b');
    // A letter changes every 4096 bytes, so a chunk that is lost or placed wrongly while the
    // buffer grows makes the comparison fail.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    // Chunks of 1000 bytes force hundreds of reads for the 300 KiB frame.
    MemoryConn conn(Frame(big) + Frame(payload), 1000);
    FrameBuffer buf;
    auto f = internal::ReadFrame(conn, buf);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(*f == big);
    const size_t capacity = buf.capacity();
    // With big at 307200 bytes, the capacity must lie between 307200 and 614400, at most twice the
    // frame.
    EXPECT_GE(capacity, big.size());
    EXPECT_LE(capacity, 2 * big.size());
    // The 100-byte second frame fits, so the capacity stays the same.
    ASSERT_TRUE(internal::ReadFrame(conn, buf).ok());
    EXPECT_EQ(buf.capacity(), capacity);
  }
  {
    // Frames that fit reuse the buffer; the first byte is not checked; a
    // stream delivered one byte per read reads the same.
    MemoryConn conn(Frame(payload) + Frame("short", '\xcf') + Frame(payload), 1);
    FrameBuffer buf;
    ASSERT_TRUE(internal::ReadFrame(conn, buf).ok());
    // The data pointer is kept to prove that the later frames reuse the same storage.
    const char* data = buf.data();
    auto second = internal::ReadFrame(conn, buf);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, "short");
    ASSERT_TRUE(internal::ReadFrame(conn, buf).ok());
    EXPECT_EQ(buf.data(), data);
    // After three frames the input is used up, and the error matches korvel::EofError.
    auto end = internal::ReadFrame(conn, buf);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(korvel::EofError()));
  }
}

// An end of input exactly at a frame boundary, before a frame or right after a length prefix,
// reads as EOF, while an end inside the prefix or the payload reads as unexpected EOF. A length of
// 0x40000000 is exactly the 1 GiB limit (1073741824) and is accepted; one byte more, 1073741825,
// is refused before anything is allocated.
TEST(FrameTest, ReadFrameErrors) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    size_t max_capacity;
  };
  // What the buffer may hold after the failure: the claims of the last
  // three cases are paid for only by the bytes that arrived.
  constexpr size_t kAny = SIZE_MAX;
  // The first read step is 65536 bytes, so 3 bytes that arrived keep the buffer within one step
  // and 100 KiB within two, 131072 bytes.
  constexpr size_t kFirstStep = 64 * 1024;
  const std::vector<Case> cases = {
      {"end before the frame", "", "EOF", kAny},
      {"end inside the length", std::string("\xce\x00\x00", 3), "unexpected EOF", kAny},
      {"end after the length", Frame("abcdef").substr(0, 5), "EOF", kAny},
      {"end inside the frame", Frame("abcdef").substr(0, 8), "unexpected EOF", kAny},
      {"length above 1 GiB", std::string("\xce\x40\x00\x00\x01", 5),
       "replication frame of 1073741825 bytes exceeds the limit of 1073741824 bytes", 0},
      {"largest length", std::string("\xce\xff\xff\xff\xff", 5),
       "replication frame of 4294967295 bytes exceeds the limit of 1073741824 bytes", 0},
      {"1 GiB claimed, 3 bytes sent", std::string("\xce\x40\x00\x00\x00" "abc", 8), "unexpected EOF",
       kFirstStep},
      {"1 GiB claimed, 100 KiB sent", std::string("\xce\x40\x00\x00\x00", 5) + std::string(100 * 1024, 'x'),
       "unexpected EOF", 2 * kFirstStep},
  };
  for (const auto& c : cases) {
    MemoryConn conn(c.input);
    FrameBuffer buf;
    auto f = internal::ReadFrame(conn, buf);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().ToString(), c.error) << c.name;
    EXPECT_LE(buf.capacity(), c.max_capacity) << c.name;
  }
}

// Runs fn against a msgpack packer over an sbuffer and returns the packed bytes as a string.
std::string PackHeader(const std::function<void(::msgpack::packer<::msgpack::sbuffer>&)>& fn) {
  ::msgpack::sbuffer buf;
  ::msgpack::packer<::msgpack::sbuffer> pk(buf);
  fn(pk);
  return std::string(buf.data(), buf.size());
}

// Twelve entries, two of them unknown keys holding a string and an array; AtEnd after decoding
// shows that the whole unknown values were skipped, not just their keys. String lists only the
// fields that are present, in a fixed order.
TEST(HeaderTest, DecodeAndString) {
  const std::string bytes = PackHeader([](auto& pk) {
    pk.pack_map(12);
    pk.pack_uint8(0x00); pk.pack_uint8(2);
    pk.pack_uint8(0x01); pk.pack_uint64(7);
    pk.pack_uint8(0x02); pk.pack_uint8(1);
    pk.pack_uint8(0x03); pk.pack_uint32(100);
    pk.pack_uint8(0x04); pk.pack_double(1.5);
    pk.pack_uint8(0x05); pk.pack_uint8(80);
    pk.pack_uint8(0x06); pk.pack_str(1); pk.pack_str_body("?", 1);  // unknown: skipped
    pk.pack_uint8(0x07); pk.pack_uint8(1);
    pk.pack_uint8(0x08); pk.pack_uint8(3);
    pk.pack_uint8(0x09); pk.pack_uint8(1);
    pk.pack_uint8(0x0a); pk.pack_uint8(9);
    pk.pack_uint8(0x33); pk.pack_array(0);  // unknown: skipped
  });
  msgpack::Decoder dec(bytes);
  Header h;
  ASSERT_TRUE(ReadHeader(dec, h).ok());
  EXPECT_TRUE(dec.AtEnd());
  EXPECT_EQ(h.Lsn, 100u);
  EXPECT_TRUE(h.HasCommitFlag());
  EXPECT_FALSE(h.HasWaitSyncFlag());
  EXPECT_EQ(h.String(),
            "Header{Code: Insert, RequestID: 7, ReplicaID: 1, Lsn: 100, Timestamp: 1.500000, "
            "SchemaVersion: 80, GroupID: 1, Tsn: 3, Flags: 1, StreamID: 9}");
  EXPECT_EQ(Header{}.String(), "Header{}");
  EXPECT_TRUE(Header{}.Empty());

  // A value of the wrong type ends decoding; values read before stay set.
  const std::string bad = PackHeader([](auto& pk) {
    pk.pack_map(2);
    pk.pack_uint8(0x03); pk.pack_uint8(5);
    pk.pack_uint8(0x02); pk.pack_str(1); pk.pack_str_body("x", 1);
  });
  msgpack::Decoder bad_dec(bad);
  Header partial;
  // The entry read first stays set, while the field whose value had the wrong type is left unset.
  EXPECT_FALSE(ReadHeader(bad_dec, partial).ok());
  EXPECT_TRUE(partial.LsnExist);
  EXPECT_FALSE(partial.ReplicaIDExist);
}

// An empty packet prints as "Packet{}", a header holding only Lsn prints just that field, and an
// error-only packet prints just its message.
TEST(PacketTest, Strings) {
  Packet empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.String(), "Packet{}");

  Packet p;
  p.Header.Lsn = 3;
  p.Header.LsnExist = true;
  p.Request = std::make_unique<requests::Nop>();
  EXPECT_FALSE(p.Empty());
  EXPECT_EQ(p.String(), "Packet{Header: Header{Lsn: 3}, Request: Nop{}}");
  Packet e;
  e.Error = Error(Code::kUnknown, "boom");
  EXPECT_EQ(e.String(), "Packet{Error: boom}");

  Record r;
  r.Header = p.Header;
  r.Request = std::make_unique<requests::Nop>();
  r.Vclock = Vclock::FromList(std::vector<uint64_t>{0, 10, 0, 7}).value();
  r.ReplicasetUUID = "rs";
  // The trailing 500 milliseconds show as ".5" in the UTC text of the record.
  r.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600500));
  EXPECT_EQ(r.String(),
            "Record{Header: Header{Lsn: 3}, Request: Nop{}, Vclock: [0 10 0 7], ReplicasetUUID: rs, "
            "Timestamp: 2024-05-01 10:00:00.5 +0000 UTC}");
}

}  // namespace
}  // namespace gxr::replica
