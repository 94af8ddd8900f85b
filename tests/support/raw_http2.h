#pragma once
// RawHttp2: a client that writes HTTP/2 frames by hand, for tests that play
// a gRPC client that breaks the rules (opens calls and sends no request,
// never acknowledges the server's settings, opens streams without end).
//
//   RawHttp2 c(port);                                   // 127.0.0.1
//   c.Send(RawHttp2::Preface() + RawHttp2::Settings(/*ack=*/true));
//   c.Send(RawHttp2::Headers(1, "/gxr.Gateway/GetReplicasets"));  // no DATA
//   EXPECT_TRUE(c.WaitClosed(deadline));               // the server closed it
//
// Frames are built without any HPACK state: header fields go as literals
// without indexing (RFC 7541, 6.2.2), so every HEADERS frame stands alone.
// The server's frames are read as far as their headers (type, flags,
// stream), which is enough to see whether a call got a message; the header
// blocks of its HEADERS frames are decoded as far as a call's grpc-status
// (fields whose strings the server sends Huffman-coded stay unread).
//
// Ownership: the object owns its socket. Thread-safety: one thread at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace gxr::testsupport {

class RawHttp2 {
 public:
  // Connects to 127.0.0.1:`port`, from `source` (a loopback address such as
  // 127.0.0.2, so that the server sees another client) when it is not
  // empty. connected() tells whether it did.
  explicit RawHttp2(int port, const std::string& source = "");
  ~RawHttp2();
  RawHttp2(const RawHttp2&) = delete;
  RawHttp2& operator=(const RawHttp2&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the connection is gone, or when the
  // server has taken nothing for 30 seconds.
  bool Send(std::string_view bytes);
  // Reads the server's frames until it closes the connection (true) or
  // `deadline` passes (false).
  bool WaitClosed(std::chrono::steady_clock::time_point deadline);
  // What became of a call: it got a message (a DATA frame), it ended without
  // one (its status alone, or a reset), or the connection ended or the
  // deadline passed first.
  enum class Outcome { kMessage, kEnded, kGone };
  // Reads the server's frames until one tells what became of `stream`. When
  // it ended with its status (HEADERS ending the stream) and `status` is
  // set, *status is its grpc-status (-1 when it has none); -1 otherwise.
  Outcome WaitCall(uint32_t stream, std::chrono::steady_clock::time_point deadline, int* status = nullptr);
  // Ends the client's side of the connection (a TCP half-close): the
  // server reads the end of the stream, and can still write.
  bool EndSending();

  // The client's connection preface.
  static std::string Preface();
  // A SETTINGS frame with no settings, or its acknowledgement.
  static std::string Settings(bool ack);
  // A HEADERS frame that opens a gRPC call to `path` on `stream` (odd),
  // ending the headers and not the stream.
  static std::string Headers(uint32_t stream, std::string_view path);
  // A DATA frame carrying one gRPC message (`message` serialized), ending the
  // stream.
  static std::string Message(uint32_t stream, std::string_view message);

 private:
  // Reads one frame, its payload into `payload`; false when the connection
  // ended or the deadline passed.
  bool ReadFrame(std::chrono::steady_clock::time_point deadline, uint8_t& type, uint8_t& flags, uint32_t& stream,
                 std::string& payload, bool& closed);
  // Decodes a header block (keeping the server's dynamic table); the value
  // of its grpc-status field, -1 when it has none.
  int GrpcStatus(std::string_view block);
  bool ReadFull(char* out, size_t n, std::chrono::steady_clock::time_point deadline, bool& closed);

  int fd_ = -1;
  // The server's HPACK dynamic table, newest first: names and values.
  std::deque<std::pair<std::string, std::string>> table_;
};

}  // namespace gxr::testsupport
