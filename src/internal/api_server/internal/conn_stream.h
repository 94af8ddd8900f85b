#pragma once
// Internal: one accepted connection of the HTTP API server as httplib sees
// it, with the server's time and size limits on its reads and writes.
//
// The server reads each request's head itself (ReadHead); httplib then
// parses the head from the buffer and reads the body through read(). Reads
// honour the deadline and byte budget set for the current part of a
// request.
//
// Writes honour one deadline per connection, not per answer: it is set by
// a write made while everything written before had been taken by the
// client (its TCP acknowledged it), and it stands until the connection is
// seen again with nothing left to take, at a later write or at the start
// of a request (AnswersOverdue). So a client that pipelines requests and
// reads its answers slowly, or not at all, is cut once the write limit has
// passed since it last kept up, whatever it sends meanwhile.
//
// Ownership: the stream does not own the descriptor. Thread-safety: one
// thread (the connection's) uses it.

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace gxr::api_server::internal {

class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::chrono::milliseconds write_timeout) : fd_(fd), write_timeout_(write_timeout) {}

  enum class Head { kComplete, kTooLarge, kEnded };
  // Buffers the next request's line and headers, which must end (an empty
  // line) within `max_bytes` and before `deadline`. kEnded: the peer closed
  // (or the socket was shut down for reading), an error, or the deadline
  // passed (timed_out()).
  Head ReadHead(size_t max_bytes, TimePoint deadline);
  // The number of headers in the head ReadHead found.
  size_t HeaderCount() const { return header_count_; }

  // From now on reads end at `deadline` and hand out at most `budget` bytes;
  // asking for more marks the stream over_budget.
  void LimitReads(TimePoint deadline, size_t budget);
  // The bytes read since LimitReads.
  size_t limited_read() const { return limited_read_; }
  // A read asked for more than its budget. What httplib writes afterwards
  // (its answer to a broken body) is dropped: the connection answers for
  // itself with SendAll.
  bool over_budget() const { return over_budget_; }
  bool timed_out() const { return timed_out_; }
  bool write_timed_out() const { return write_timed_out_; }
  // Bytes received and not yet consumed (a part of the next request).
  bool HasBuffered() const { return off_ < buf_.size(); }

  // At the start of a request: true when earlier answers are still not all
  // taken and the write deadline has passed (write_timed_out() is then
  // set); clears the deadline when everything was taken.
  bool AnswersOverdue();

  // Waits until `deadline` for the socket to have data, an end of stream or
  // an error to report; false when the deadline passed first.
  bool WaitReadable(TimePoint deadline) const { return PollFor(POLLIN, deadline); }

  // Sends all of `data` within the write limit.
  bool SendAll(std::string_view data);
  // Sends what of `data` the socket takes now, without waiting: for short
  // answers on a connection about to close.
  void SendNow(std::string_view data) const;

  // httplib::Stream.
  bool is_readable() const override { return HasBuffered() || PollFor(POLLIN, deadline_); }
  bool is_writable() const override { return PollFor(POLLOUT, WriteDeadline()); }
  ssize_t read(char* ptr, size_t size) override;
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Writes within the write limit; -1 once it has passed (write_timed_out).
  ssize_t Send(const char* ptr, size_t size);
  // Reads what the socket has (waiting until the read deadline) into the
  // buffer; the count read, 0 at the end of the stream, -1 on an error or
  // the deadline (timed_out).
  ssize_t Fill();
  // True when the client's TCP has acknowledged everything written.
  bool AllTaken() const;
  // The write deadline, set afresh when everything written was taken.
  TimePoint WriteDeadline() const;
  // True when `events` (or an error/hang-up) is ready before `deadline`.
  bool PollFor(short events, std::optional<TimePoint> deadline) const;
  // The address that `get` (getpeername or getsockname) reports, as httplib
  // takes it; nothing set when it fails.
  void Describe(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const;

  const int fd_;
  const std::chrono::milliseconds write_timeout_;
  std::string buf_;          // bytes read ahead of httplib
  size_t off_ = 0;           // consumed part of buf_
  size_t header_count_ = 0;  // in the head ReadHead found
  std::optional<TimePoint> deadline_;  // of reads
  std::optional<size_t> budget_;       // bytes reads may still hand out
  size_t limited_read_ = 0;            // bytes read within the budget
  // Of what is written and not yet all taken (see above).
  mutable std::optional<TimePoint> write_deadline_;
  bool timed_out_ = false;
  bool write_timed_out_ = false;
  bool over_budget_ = false;
};

}  // namespace gxr::api_server::internal
