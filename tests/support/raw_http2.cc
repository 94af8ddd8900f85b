/*
 * Plays a hand-written gRPC client over HTTP/2: the static builders return frames as byte strings,
 * which the caller writes with Send on the socket the constructor connected. Reading goes from
 * ReadFull to ReadFrame to WaitClosed or WaitCall, which loop until the connection ends, the
 * deadline passes or the watched stream settles. GrpcStatus holds the only shared state, the
 * server's HPACK dynamic table in table_, so it must see every header block in arrival order.
 */
#include "tests/support/raw_http2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace gxr::testsupport {
namespace {

constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
// Flag bits depend on the frame type: END_STREAM on DATA and HEADERS and ACK on SETTINGS are both
// 0x1.
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kAck = 0x1;

// Lays out the 9-byte header big-endian: 24-bit payload length, type, flags, then a 31-bit stream
// id with the reserved top bit cleared; a 5-byte payload on stream 1 starts 00 00 05, type, flags,
// 00 00 00 01.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  f.append(payload);
  return f;
}

// A literal header field without indexing, with a new name; both strings
// shorter than 127 bytes, so each length fits the 7-bit prefix.
std::string Literal(std::string_view name, std::string_view value) {
  // First byte 0x00 is a literal without indexing whose name follows as a string; each length byte
  // keeps its Huffman bit clear.
  std::string s(1, '\0');
  s.push_back(static_cast<char>(name.size()));
  s.append(name);
  s.push_back(static_cast<char>(value.size()));
  s.append(value);
  return s;
}

}  // namespace

RawHttp2::RawHttp2(int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A send to a server that stopped reading gives up instead of hanging the
  // test.
  const timeval send_timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
  // Only the source address is fixed; sin_port stays 0, so the system picks the local port.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawHttp2::~RawHttp2() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttp2::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a short write
    // just advances the view.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttp2::ReadFull(char* out, size_t n, std::chrono::steady_clock::time_point deadline, bool& closed) {
  size_t got = 0;
  while (got < n) {
    // Recomputed each pass and truncated to milliseconds, so a poll that times out or is
    // interrupted loops back and ends here once under 1 ms is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = ::read(fd_, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 is the peer's orderly close; only this path sets closed, which lets callers tell
    // a closed connection from a passed deadline.
    if (r <= 0) {
      closed = true;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool RawHttp2::ReadFrame(std::chrono::steady_clock::time_point deadline, uint8_t& type, uint8_t& flags,
                         uint32_t& stream, std::string& payload, bool& closed) {
  unsigned char h[9];
  if (!ReadFull(reinterpret_cast<char*>(h), sizeof(h), deadline, closed)) return false;
  const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
  type = h[3];
  flags = h[4];
  stream = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
  payload.resize(length);
  return ReadFull(payload.data(), length, deadline, closed);
}

bool RawHttp2::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  bool closed = false;
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
  while (ReadFrame(deadline, type, flags, stream, payload, closed)) {
  }
  return closed;
}

RawHttp2::Outcome RawHttp2::WaitCall(uint32_t want, std::chrono::steady_clock::time_point deadline, int* status) {
  if (status != nullptr) *status = -1;
  bool closed = false;
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
  while (ReadFrame(deadline, type, flags, stream, payload, closed)) {
    // Every header block goes through the decoder, which keeps the table.
    const int code = type == kHeaders ? GrpcStatus(payload) : -1;
    if (stream != want) continue;
    if (type == kData) return Outcome::kMessage;
    if (type == kHeaders && (flags & kEndStream) != 0) {
      if (status != nullptr) *status = code;
      return Outcome::kEnded;
    }
    if (type == kRstStream) return Outcome::kEnded;
  }
  return Outcome::kGone;
}

bool RawHttp2::EndSending() { return ::shutdown(fd_, SHUT_WR) == 0; }

int RawHttp2::GrpcStatus(std::string_view block) {
  // RFC 7541: an integer of an N-bit prefix, and a string; false when the
  // block ends first.
  size_t at = 0;
  // With a 5-bit prefix, bytes 31, 154, 10 give 31 (the full mask), then +26, then +10<<7, so
  // 1337; at most 8 continuation bytes are read.
  const auto integer = [&](int bits, uint64_t& value) {
    if (at >= block.size()) return false;
    const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
    value = static_cast<uint8_t>(block[at++]) & mask;
    if (value < mask) return true;
    for (int shift = 0; at < block.size() && shift < 56; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(block[at++]);
      value += uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  const auto string = [&](std::string& out) {
    if (at >= block.size()) return false;
    // The Huffman flag is the length byte's top bit; such strings become a placeholder that
    // matches neither the grpc-status name nor a digit value.
    const bool huffman = (static_cast<uint8_t>(block[at]) & 0x80) != 0;
    uint64_t n = 0;
    if (!integer(7, n) || n > block.size() - at) return false;
    out = huffman ? std::string("\0huffman") : std::string(block.substr(at, n));
    at += n;
    return true;
  };
  // A name by index: the dynamic table's (the static table holds no
  // grpc-status, so its names stand as placeholders).
  constexpr uint64_t kStaticEntries = 61;
  const auto name_of = [&](uint64_t index) {
    // Indexes 1 to 61 are static; 62 names the newest dynamic entry, table_[0].
    if (index > kStaticEntries && index - kStaticEntries - 1 < table_.size()) {
      return table_[index - kStaticEntries - 1].first;
    }
    return std::string("\0static");
  };
  int status = -1;
  const auto take = [&](const std::string& name, const std::string& value) {
    if (name == "grpc-status" && !value.empty() && value.size() < 4 &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      status = std::stoi(value);
    }
  };
  // Any truncated field leaves through break, returning the status found so far.
  while (at < block.size()) {
    const uint8_t first = static_cast<uint8_t>(block[at]);
    uint64_t index = 0;
    std::string name, value;
    if ((first & 0x80) != 0) {  // indexed field
      if (!integer(7, index)) break;
      if (index > kStaticEntries && index - kStaticEntries - 1 < table_.size()) {
        const auto& [n, v] = table_[index - kStaticEntries - 1];
        take(n, v);
      }
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // dynamic table size update
      if (!integer(5, index)) break;
      continue;
    }
    // Bits 01 mark a literal the server also adds to its table, with a 6-bit index prefix; the
    // other literal forms use 4 bits and add nothing.
    const bool indexing = (first & 0xc0) == 0x40;
    if (!integer(indexing ? 6 : 4, index)) break;
    // Index 0 means the name follows as a string; otherwise the comma expression takes the name by
    // index and yields false so decoding goes on.
    if (index == 0 ? !string(name) : (name = name_of(index), false)) break;
    if (!string(value)) break;
    take(name, value);
    // Pushed to the front as the server's encoder does, so index 62 keeps naming the latest
    // insertion.
    if (indexing) table_.emplace_front(name, value);
  }
  return status;
}

std::string RawHttp2::Preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"; }

std::string RawHttp2::Settings(bool ack) { return Frame(kSettings, ack ? kAck : 0, 0, ""); }

std::string RawHttp2::Headers(uint32_t stream, std::string_view path) {
  const std::string block = Literal(":method", "POST") + Literal(":scheme", "http") + Literal(":path", path) +
                            Literal(":authority", "gateway") + Literal("content-type", "application/grpc") +
                            Literal("te", "trailers");
  // END_HEADERS without END_STREAM leaves the call open for a DATA frame.
  return Frame(kHeaders, kEndHeaders, stream, block);
}

std::string RawHttp2::Message(uint32_t stream, std::string_view message) {
  // gRPC's length-prefixed message: not compressed, 4-byte length.
  std::string body(1, '\0');
  // A 3-byte message gives 00, then 00 00 00 03, then the message: an 8-byte frame payload.
  const size_t n = message.size();
  body.push_back(static_cast<char>(n >> 24));
  body.push_back(static_cast<char>(n >> 16));
  body.push_back(static_cast<char>(n >> 8));
  body.push_back(static_cast<char>(n));
  body.append(message);
  return Frame(kData, kEndStream, stream, body);
}

}  // namespace gxr::testsupport
