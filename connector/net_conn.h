#pragma once
// NetConn: the raw byte stream under the dialer (a TCP or Unix-domain socket,
// or a TLS connection built on one), with independent read and write
// deadlines.
//
// The dialer wraps a NetConn in deadlines-per-call and 128 KiB buffers
// (dialer.h). The TLS transport builds its connection on a NetConn from
// DialSocket and hands the dialer a NetConn of its own.
//
// Thread-safety: one thread may Read while another Writes; Close may be called
// from any thread at any time and wakes both (it shuts the stream down). The
// descriptor itself is released only when the object is destroyed, so a
// thread still inside Read never sees a reused descriptor. Deadline setters
// are safe from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace gxr::korvel {

// End of stream before any byte of a read: "EOF". Compared by identity.
const gxr::Error& EofError();
// End of stream in the middle of a read that needed more bytes: "unexpected EOF".
const gxr::Error& UnexpectedEofError();
// A read or write that passed its deadline: "i/o timeout" (kDeadlineExceeded).
const gxr::Error& IoTimeoutError();
// Use of a stream after Close: "use of closed network connection".
const gxr::Error& ClosedConnError();

class NetConn {
 public:
  virtual ~NetConn() = default;

  // Reads at most `n` (> 0) bytes into `buf`, blocking until at least one
  // byte arrives. Fails with EofError() at the end of the stream,
  // IoTimeoutError() once the read deadline passes, ClosedConnError() after
  // Close, or the system's error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all `n` bytes or fails (deadline, peer gone, Close).
  virtual Status Write(const char* buf, size_t n) = 0;
  // Shuts the stream down in both directions so that blocked reads and writes
  // of other threads return. Idempotent; later calls return Ok.
  virtual Status Close() = 0;
  // Absolute deadlines; nullopt removes the deadline. A new deadline counts
  // for calls that start afterwards; a call already waiting keeps the
  // deadline it started with (only Close ends such a wait early).
  virtual void SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
  // "host:port" for TCP, the path for Unix-domain sockets.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Opens a stream socket: `network` is "tcp" (address "host:port" or
// "[v6]:port"; names resolved by the system) or "unix" (a path). The connect
// gives up after `timeout` (<= 0: no limit of its own) or when `ctx` ends,
// whichever comes first. The socket is non-blocking underneath; the returned
// NetConn blocks with poll(). TCP sockets get TCP_NODELAY.
Result<std::unique_ptr<NetConn>> DialSocket(const Context& ctx, std::string_view network,
                                            std::string_view address, Duration timeout);

// Process-wide counts of socket system calls made by DialSocket streams,
// for benchmarks (relaxed atomics; never reset by the library).
struct NetCallCounters {
  std::atomic<uint64_t> reads{0};   // recv calls
  std::atomic<uint64_t> writes{0};  // send calls
  std::atomic<uint64_t> polls{0};   // poll calls (waits)
};
NetCallCounters& NetCallCountersForTest();

}  // namespace gxr::korvel
