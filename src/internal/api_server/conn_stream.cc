/*
 * A buffered stream over one connected socket: reads come from buf_ past off_, filled by recv only
 * after poll reports data before deadline_, while ReadHead and LimitReads set how long and how
 * much a request may read. Writes are non-blocking sends waited out with poll until a write
 * deadline that restarts only once the client's TCP has acknowledged everything, read through
 * SIOCOUTQ. timed_out_, write_timed_out_ and over_budget_ record why a call failed.
 */
#include "src/internal/api_server/internal/conn_stream.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/peer_address.h"

namespace gxr::api_server::internal {
namespace {

constexpr size_t kReadChunk = 4096;

}  // namespace

ConnStream::Head ConnStream::ReadHead(size_t max_bytes, TimePoint deadline) {
  deadline_ = deadline;
  budget_.reset();
  while (true) {
    std::string_view pending(buf_.data() + off_, buf_.size() - off_);
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string_view head = pending.substr(0, end + 4);
      // Every line ends in '\n': the request line, the headers, the empty line.
      header_count_ = static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) - 2;
      return head.size() > max_bytes ? Head::kTooLarge : Head::kComplete;
    }
    // An end found later would lie beyond the cap.
    if (pending.size() >= max_bytes) return Head::kTooLarge;
    if (Fill() <= 0) return Head::kEnded;
  }
}

void ConnStream::LimitReads(TimePoint deadline, size_t budget) {
  deadline_ = deadline;
  budget_ = budget;
  limited_read_ = 0;
}

bool ConnStream::AnswersOverdue() {
  if (!write_deadline_) return false;
  if (AllTaken()) {
    write_deadline_.reset();  // the client kept up: the next answer counts afresh
    return false;
  }
  if (Clock::now() < *write_deadline_) return false;
  timed_out_ = write_timed_out_ = true;
  return true;
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (budget_) {
    // Budget spent: the read fails and over_budget_ is set, after which write drops every answer.
    if (*budget_ == 0) {
      over_budget_ = true;
      return -1;
    }
    size = std::min(size, *budget_);
  }
  if (!HasBuffered()) {
    ssize_t n = Fill();
    if (n <= 0) return n;
  }
  size_t n = std::min(size, buf_.size() - off_);
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  if (budget_) {
    *budget_ -= n;
    limited_read_ += n;
  }
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  if (over_budget_) return static_cast<ssize_t>(size);  // dropped: see over_budget()
  return Send(ptr, size);
}

ssize_t ConnStream::Send(const char* ptr, size_t size) {
  TimePoint deadline = WriteDeadline();
  while (true) {
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // send may take only part of the data; SendAll loops for the rest.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!PollFor(POLLOUT, deadline)) {
      // A poll that fails before the deadline is an error, not a timeout; only a passed deadline
      // sets the flags.
      if (Clock::now() >= deadline) timed_out_ = write_timed_out_ = true;
      return -1;
    }
  }
}

bool ConnStream::SendAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = Send(data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ConnStream::SendNow(std::string_view data) const {
  (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const { Describe(::getpeername, ip, port); }

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const { Describe(::getsockname, ip, port); }

void ConnStream::Describe(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  const PeerAddress address = PeerAddress::FromSockaddr(addr);
  ip = address.Host();
  port = address.port();
}

ssize_t ConnStream::Fill() {
  if (!PollFor(POLLIN, deadline_)) {
    if (deadline_ && Clock::now() >= *deadline_) timed_out_ = true;
    return -1;
  }
  // Consumed bytes are dropped before growing, so the buffer holds only unread data plus one
  // 4096-byte chunk.
  buf_.erase(0, off_);
  off_ = 0;
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::recv(fd_, buf_.data() + old, kReadChunk, 0);
  } while (n < 0 && errno == EINTR);
  // On an error or at end of stream the buffer keeps its old size; the return value tells them
  // apart (0 at the end, -1 on error).
  buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

bool ConnStream::AllTaken() const {
  // What the client's TCP has not acknowledged yet, sent or not.
  int unacked = 0;
  // A failing ioctl counts as not taken, so the write deadline keeps running.
  return ::ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
}

TimePoint ConnStream::WriteDeadline() const {
  // Example with write_timeout_ 5 s: a write at 0 s sets the deadline to 5 s; a write at 3 s with
  // data still unacknowledged keeps 5 s, while one at 3 s after everything was acknowledged moves
  // it to 8 s.
  if (!write_deadline_ || AllTaken()) write_deadline_ = Clock::now() + write_timeout_;
  return *write_deadline_;
}

bool ConnStream::PollFor(short events, std::optional<TimePoint> deadline) const {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      // Capped at 2^30 ms so the count fits poll's int timeout; a longer deadline only loops once
      // more.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    // r == 0: the deadline is re-checked at the top of the loop.
  }
}

}  // namespace gxr::api_server::internal
