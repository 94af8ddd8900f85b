#pragma once
// BxpConsumer: the Consumer of a raw, authenticated replication connection.
//
// Threads: per request one reader task, and per subscription one
// acknowledgement task started and joined by the reader. Both are owned by
// the consumer: Cancel() and the destructor end the running request and join
// them. The thread that starts a request writes it and reads its first
// reply before the reader exists; afterwards only the reader reads and only
// the acknowledgement task writes.
//
// Request slot: idle -> active (a request starts) -> idle (the reader
// finishes it), or active -> finishing (its context ended or Cancel) ->
// idle. While a request is active, the end of its context or Cancel() closes
// the connection, so a reader blocked in a read wakes at once; the
// connection is of no further use then, since the cancelled stream's frames
// would still be in flight. After a request ended by itself (a snapshot's
// end mark) the connection stays usable for the next request.
//
// Thread-safety: every method is thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "connector/dialer.h"
#include "msgpack/decoder.h"
#include "replica/consumer.h"
#include "replica/internal/frame.h"
#include "replica/header.h"

namespace gxr::replica {

// The error of a request ended by Cancel(): "canceled".
const Error& RequestCanceledError();

class BxpConsumer final : public Consumer {
 public:
  // Most rows handed on in one batch.
  static constexpr size_t kMaxBatch = 256;
  // Default acknowledgement period.
  static constexpr Duration kDefaultReplicationTimeout = std::chrono::seconds(1);

  // `conn` is shared with the factory that dialed it, which may close it
  // (to wake a blocked reader) while this consumer still exists.
  explicit BxpConsumer(std::shared_ptr<korvel::Conn> conn);
  // Cancels the running request and joins its tasks.
  ~BxpConsumer() override;
  BxpConsumer(const BxpConsumer&) = delete;
  BxpConsumer& operator=(const BxpConsumer&) = delete;

  void Cancel() override;
  Result<Vclock> FetchSnapshot(const Context& ctx, PacketHandler& handler) override;
  Result<Vclock> Join(const Context& ctx, PacketHandler& handler, std::string_view uuid) override;
  Result<Vclock> Subscribe(const Context& ctx, PacketHandler& handler,
                           const SubscribeOpts& opts) override;

  // The sync of the last request started (0 before the first).
  uint64_t LastRequestIdForTest() const;

 private:
  struct Request;
  class Pokes;
  enum class Slot { kIdle, kActive, kFinishing };

  // Starts a request with the frame `code` + `body`, reads its first reply
  // and hands the rest to a new reader task running `read`.
  Result<Vclock> Run(const Context& ctx, PacketHandler& handler, requests::Code code,
                     const std::function<void(msgpack::Encoder&)>& body,
                     std::function<void(std::unique_ptr<Request>, const Vclock&)> read);
  void Finish(Request& req);
  // The error to report when a request's step failed: its cancellation or
  // its context's end when one caused the failure, else `err` itself.
  Error RequestError(Request& req, const Error& err);
  std::optional<Error> Interrupted(Request& req);
  // Reads the next frame of the request into `header` and `body`.
  Status ReadRaw(Request& req, Header& header, msgpack::Decoder& body);
  Result<Vclock> ReadOk(Request& req);
  Packet DecodeRow(const Header& header, msgpack::Decoder& body);
  void Hand(Request& req, Packet packet);
  // Hands `rows` on as one batch (leaving it empty) unless more rows can be
  // read without waiting and the batch has room; `at_end` hands them anyway.
  void HandReady(Request& req, std::vector<Packet>& rows, bool at_end);
  void ReadSnapshot(std::unique_ptr<Request> req, int end_marks);
  void ReadSubscribe(std::unique_ptr<Request> req, const Vclock& server, Duration period,
                     const log::KvLogger& logger);
  void RunHeartbeat(const ConcurrentVclock& ack, Pokes& pokes, Duration period,
                    const log::KvLogger& logger);

  const std::shared_ptr<korvel::Conn> conn_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // slot_ changes
  Slot slot_ = Slot::kIdle;         // guarded by mu_
  uint64_t req_id_ = 0;             // guarded by mu_; sync of the last request started
  Request* active_ = nullptr;       // guarded by mu_; set while slot_ is kActive

  // Serialises starting requests and joining the reader: a start holds it
  // from the slot check until its reader runs, Cancel while it joins.
  std::mutex start_mu_;
  std::jthread reader_;  // guarded by start_mu_; last, so it is joined first
};

}  // namespace gxr::replica
