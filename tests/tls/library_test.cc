// Start-up, PEM splitting, the error queue reader and the in-memory pumps.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "tls/errors.h"
#include "tls/library.h"
#include "tls/internal/pump.h"

namespace gxr::tls {
namespace {

const std::string kBlockA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
const std::string kBlockB = "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----";

TEST(SplitPEM, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"three blocks with text between",
       "head\n" + kBlockA + "\nbetween\n" + kBlockB + "\nmore\n" + kBlockA + "\ntail",
       {kBlockA, kBlockB, kBlockA}},
      {"BEGIN without END runs on to the next END",
       "-----BEGIN X-----\nAAAA\n" + kBlockB,
       {"-----BEGIN X-----\nAAAA\n" + kBlockB}},
      {"unterminated block at the end", kBlockA + "\n-----BEGIN X-----\nAAAA\n", {kBlockA}},
      {"CRLF line ends", "-----BEGIN A-----\r\nAAAA\r\n-----END A-----\r\n",
       {"-----BEGIN A-----\r\nAAAA\r\n-----END A-----\r"}},
      {"blanks and extra dashes", "----- BEGIN CERTIFICATE -----\nx\n------ END CERTIFICATE ------",
       {"----- BEGIN CERTIFICATE -----\nx\n------ END CERTIFICATE ------"}},
      {"nothing", "no pem here", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto blocks = SplitPEM(tc.input);
    std::vector<std::string> got(blocks.begin(), blocks.end());
    EXPECT_EQ(got, tc.want);
  }
}

TEST(ErrorQueue, ReadsEveryEntryOldestFirstAndEmptiesTheQueue) {
  Init();
  ClearErrorQueue();
  EXPECT_EQ(ErrorFromErrorQueue().ToString(), "SSL errors: ");
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  EXPECT_EQ(ErrorFromErrorQueue().ToString(),
            "SSL errors: x509 certificate routines::cert already in hash table\n"
            "SSL routines::no cipher match");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ErrorGroup, Finalize) {
  EXPECT_TRUE(ErrorGroup().Finalize().ok());
  Error a(Code::kUnknown, "a");
  ErrorGroup one;
  one.Add(a);
  one.Add(OkStatus());
  EXPECT_TRUE(one.Finalize().error().SameAs(a));  // the very error, not a copy
  ErrorGroup two;
  two.Add(a);
  two.Add(Error(Code::kUnknown, "b"));
  EXPECT_EQ(two.Finalize().error().ToString(), "a\nb");
}

TEST(StartUp, FailingBioMethodStepEndsTheProcess) {
  Init();
  BIO_METHOD* w = nullptr;
  BIO_METHOD* r = nullptr;
  for (int step = 1; step <= 11; ++step) {
    EXPECT_EQ(internal::MakePumpBioMethods(&w, &r, step), step);
  }
  ASSERT_EQ(internal::MakePumpBioMethods(&w, &r, 0), 0);
  BIO_meth_free(w);
  BIO_meth_free(r);
  EXPECT_EXIT(internal::StartUp(3), ::testing::ExitedWithCode(1), "x_shim_init failed with 3");
}

// --- pumps ---------------------------------------------------------------

struct ReadBio {
  internal::ReadPump pump;
  BIO* bio = pump.MakeCBIO();
  ~ReadBio() { BIO_free(bio); }
  void Feed(const std::string& data) {
    auto r = pump.ReadFromOnce([&](std::span<char> room) {
      std::memcpy(room.data(), data.data(), data.size());
      return IoResult{data.size(), OkStatus()};
    });
    ASSERT_TRUE(r.ok());
  }
};

struct WriteBio {
  internal::WritePump pump;
  BIO* bio = pump.MakeCBIO();
  ~WriteBio() { BIO_free(bio); }
};

TEST(ReadPump, EmptyPumpAsksToRetryUntilEndOfStream) {
  ReadBio rb;
  char buf[8];
  EXPECT_EQ(internal::PumpReadCb(rb.bio, buf, sizeof buf), -1);
  EXPECT_EQ(BIO_test_flags(rb.bio, ~0), BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  rb.pump.MarkEOF();
  EXPECT_EQ(internal::PumpReadCb(rb.bio, buf, sizeof buf), 0);
  EXPECT_EQ(BIO_test_flags(rb.bio, ~0), 0);
}

TEST(ReadPump, PartialReadsKeepTheRestInOrder) {
  ReadBio rb;
  std::string data;
  for (int i = 1; i <= 25; ++i) data.push_back(static_cast<char>(i));
  rb.Feed(data);
  EXPECT_EQ(internal::PumpReadCb(rb.bio, nullptr, 0), 25);  // count only
  char buf[10];
  ASSERT_EQ(internal::PumpReadCb(rb.bio, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  EXPECT_EQ(rb.pump.Pending(), 15u);
  char rest[32];
  ASSERT_EQ(internal::PumpReadCb(rb.bio, rest, 32), 15);
  EXPECT_EQ(std::string(rest, 15), data.substr(10));
  EXPECT_EQ(internal::PumpReadCb(rb.bio, buf, -1), -1);
}

TEST(ReadPump, ReadFromOnceOffersAFullRecordOfRoom) {
  ReadBio rb;
  rb.Feed(std::string(100, 'x'));
  EXPECT_EQ(rb.pump.CapacityForTest(), internal::kReadRoom);
  size_t offered = 0;
  auto r = rb.pump.ReadFromOnce([&](std::span<char> room) {
    offered = room.size();
    room[0] = 'y';
    return IoResult{1, Error(Code::kUnknown, "and an error")};
  });
  // 16284 bytes of room were left: the buffer grew to 100 + 16384 first.
  EXPECT_EQ(rb.pump.CapacityForTest(), 100 + internal::kReadRoom);
  EXPECT_EQ(offered, internal::kReadRoom);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.status.error().ToString(), "and an error");  // both answered
  EXPECT_EQ(rb.pump.Pending(), 101u);                        // the byte was kept
  // Room left is at least a record: no growth.
  char sink[64];
  ASSERT_EQ(internal::PumpReadCb(rb.bio, sink, 64), 64);
  rb.Feed("z");
  EXPECT_GE(rb.pump.CapacityForTest() - rb.pump.Pending(), internal::kReadRoom);
}

TEST(Pumps, ControlCodes) {
  ReadBio rb;
  WriteBio wb;
  rb.Feed("abc");
  ASSERT_EQ(BIO_write(wb.bio, "hello", 5), 5);
  struct Case {
    BIO* bio;
    int cmd;
    long want;
  } cases[] = {
      {rb.bio, BIO_CTRL_PENDING, 3}, {rb.bio, BIO_CTRL_FLUSH, 1},  {rb.bio, BIO_CTRL_DUP, 1},
      {rb.bio, BIO_CTRL_WPENDING, 0}, {wb.bio, BIO_CTRL_WPENDING, 5}, {wb.bio, BIO_CTRL_FLUSH, 1},
      {wb.bio, BIO_CTRL_DUP, 1},      {wb.bio, BIO_CTRL_PENDING, 0},  {wb.bio, BIO_CTRL_RESET, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    EXPECT_EQ(BIO_ctrl(tc.bio, tc.cmd, 0, nullptr), tc.want);
  }
}

TEST(Pumps, DisconnectedBioFindsNoPump) {
  ReadBio rb;
  WriteBio wb;
  rb.pump.Disconnect(rb.bio);
  wb.pump.Disconnect(wb.bio);
  char buf[4];
  EXPECT_EQ(internal::PumpReadCb(rb.bio, buf, 4), -1);
  EXPECT_EQ(internal::PumpWriteCb(wb.bio, "x", 1), -1);
  EXPECT_EQ(BIO_ctrl(wb.bio, BIO_CTRL_WPENDING, 0, nullptr), 0);
  EXPECT_EQ(BIO_ctrl(rb.bio, BIO_CTRL_PENDING, 0, nullptr), 0);
  // Another pump's Disconnect leaves the BIO alone.
  internal::WritePump other;
  BIO* b = other.MakeCBIO();
  wb.pump.Disconnect(b);
  EXPECT_EQ(internal::PumpWriteCb(b, "x", 1), 1);
  BIO_free(b);
}

TEST(WritePump, PartialWritesKeepOrderBehindNewBytes) {
  WriteBio wb;
  int calls = 0;
  auto r = wb.pump.WriteTo([&](std::string_view) {
    ++calls;
    return IoResult{};
  });
  EXPECT_EQ(calls, 0);  // nothing pending: the writer is not called
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(internal::PumpWriteCb(wb.bio, nullptr, 3), -1);
  EXPECT_EQ(internal::PumpWritePutsCb(wb.bio, "abc"), 3);
  std::string first(297, 'p');
  ASSERT_EQ(internal::PumpWriteCb(wb.bio, first.data(), 297), 297);
  std::string pending = "abc" + first;
  r = wb.pump.WriteTo([&](std::string_view bytes) {
    EXPECT_EQ(bytes, pending);
    // The library appends while the network write runs.
    internal::PumpWriteCb(wb.bio, "NEW", 3);
    return IoResult{100, Error(Code::kUnknown, "short write")};
  });
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(r.status.error().ToString(), "short write");
  std::string got;
  r = wb.pump.WriteTo([&](std::string_view bytes) {
    got = bytes;
    return IoResult{bytes.size(), OkStatus()};
  });
  EXPECT_EQ(got, pending.substr(100) + "NEW");
  EXPECT_EQ(wb.pump.Pending(), 0u);
}

}  // namespace
}  // namespace gxr::tls
