#include "replica/bxp_consumer.h"

#include <fmt/format.h>

#include <utility>

#include "connector/constants.h"
#include "connector/errors.h"
#include "connector/frame.h"
#include "replica/requests/request.h"

namespace gxr::replica {

const Error& RequestCanceledError() {
  static const Error kErr(Code::kCancelled, "canceled");
  return kErr;
}

// One request's state. Made by the starting thread, then owned by the
// request's reader task; Cancel reaches it through active_ (under mu_) only
// until the request is finished.
struct BxpConsumer::Request {
  Request(const Context& ctx, PacketHandler& h) : caller(ctx), source(ctx), handler(&h) {}

  const Context caller;            // the context the request was started with
  const CancelSource source;       // ends with `caller` or on Cancel; handlers get its ctx
  uint64_t id = 0;                 // the request's sync
  PacketHandler* const handler;
  std::atomic<bool> cancelled{false};  // set by Cancel
  // Closes the connection when `source` ends while the request runs.
  std::unique_ptr<Context::CancelCallback> wake;
  internal::FrameBuffer buffer;    // reused for every frame of the request
};

namespace {

// Decodes an error reply's body: its message (key 0x31) or the text of its
// error stack (key 0x52). The server's error stays reachable as a
// korvel::Error with its number `code`.
Error ReadError(uint32_t code, msgpack::Decoder& body) {
  std::string text;
  std::string msg;
  std::shared_ptr<const korvel::BoxError> stack;
  auto n = body.ReadMapHeader();
  if (!n.ok()) return n.error();
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = body.ReadUint();
    if (!key.ok()) return key.error();
    if (*key == korvel::kKeyErrorMessage) {
      auto s = body.ReadStr();
      if (!s.ok()) return s.error();
      text = msg = std::move(*s);
    } else if (*key == korvel::kKeyErrorStack) {
      // The stack is the rest of the body; its text wins over the message.
      auto decoded = korvel::BoxError::Decode(body);
      if (!decoded.ok()) return decoded.error();
      stack = std::move(*decoded);
      text = stack->Text();
      break;
    } else if (auto st = body.Skip(); !st.ok()) {
      return st.error();
    }
  }
  if (text.empty()) return Error(Code::kInternal, "failed to read an error from Korvel");
  return Error::WithCause(Code::kUnknown, "korvel error: " + text,
                          korvel::Error::Make(code, std::move(msg), std::move(stack)));
}

// The vclock of a reply body (key 0x26).
Result<Vclock> ReadVclock(msgpack::Decoder& body) {
  std::optional<Vclock> vclock;
  std::optional<Error> later;
  auto read_map = [&]() -> Status {
    Vclock v;
    GXR_RETURN_IF_ERROR(v.Set(0, 0));
    GXR_ASSIGN_OR_RETURN(uint32_t n, body.ReadMapHeader());
    for (uint32_t i = 0; i < n; ++i) {
      GXR_ASSIGN_OR_RETURN(uint64_t id, body.ReadUint());
      GXR_ASSIGN_OR_RETURN(uint64_t lsn, body.ReadUint());
      GXR_RETURN_IF_ERROR(v.Set(id, lsn));
    }
    vclock = v;
    return OkStatus();
  };
  auto read_body = [&]() -> Status {
    GXR_ASSIGN_OR_RETURN(uint32_t n, body.ReadMapHeader());
    for (uint32_t i = 0; i < n; ++i) {
      GXR_ASSIGN_OR_RETURN(uint64_t key, body.ReadUint());
      if (key == korvel::kKeyVclock) {
        GXR_RETURN_IF_ERROR(read_map());
      } else {
        GXR_RETURN_IF_ERROR(body.Skip());
      }
    }
    return OkStatus();
  };
  Status st = read_body();
  if (!vclock) return Error(Code::kInvalidArgument, "vclock response has not BXP_VLOCK");
  if (!st.ok()) return st.error();
  return *vclock;
}

}  // namespace

// Wakes the acknowledgement task: a poke asks for an acknowledgement now (a
// pending one is not repeated), Close ends the task.
class BxpConsumer::Pokes {
 public:
  void Poke() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits for a poke or `until`; false once closed. Takes the poke.
  bool WaitUntil(TimePoint until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return pending_ || closed_; });
    pending_ = false;
    return !closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

BxpConsumer::BxpConsumer(std::shared_ptr<korvel::Conn> conn) : conn_(std::move(conn)) {}

BxpConsumer::~BxpConsumer() { Cancel(); }

uint64_t BxpConsumer::LastRequestIdForTest() const {
  std::lock_guard lock(mu_);
  return req_id_;
}

void BxpConsumer::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (slot_ == Slot::kActive) {
      active_->cancelled = true;
      // Runs the request's wake callback, which closes the connection.
      active_->source.Cancel();
      slot_ = Slot::kFinishing;
      active_ = nullptr;
    }
  }
  std::lock_guard start(start_mu_);
  if (reader_.joinable()) reader_.join();
}

Result<Vclock> BxpConsumer::FetchSnapshot(const Context& ctx, PacketHandler& handler) {
  return Run(ctx, handler, static_cast<requests::Code>(korvel::kCodeFetchSnapshot),
             internal::EncodeFetchSnapshotBody,
             [this](std::unique_ptr<Request> req, const Vclock&) { ReadSnapshot(std::move(req), 1); });
}

Result<Vclock> BxpConsumer::Join(const Context& ctx, PacketHandler& handler, std::string_view uuid) {
  return Run(
      ctx, handler, static_cast<requests::Code>(korvel::kCodeJoin),
      [uuid](msgpack::Encoder& enc) { internal::EncodeJoinBody(enc, uuid); },
      [this](std::unique_ptr<Request> req, const Vclock&) { ReadSnapshot(std::move(req), 2); });
}

Result<Vclock> BxpConsumer::Subscribe(const Context& ctx, PacketHandler& handler,
                                      const SubscribeOpts& opts) {
  const Duration period =
      opts.ReplicationTimeout > Duration::zero() ? opts.ReplicationTimeout : kDefaultReplicationTimeout;
  return Run(
      ctx, handler, static_cast<requests::Code>(korvel::kCodeSubscribe),
      [&opts](msgpack::Encoder& enc) {
        internal::EncodeSubscribeBody(enc, opts.InstanceUUID, opts.ReplicasetUUID, opts.Vclock,
                                      opts.Anon);
      },
      [this, period, logger = opts.Logger](std::unique_ptr<Request> req, const Vclock& server) {
        ReadSubscribe(std::move(req), server, period, logger);
      });
}

Result<Vclock> BxpConsumer::Run(const Context& ctx, PacketHandler& handler, requests::Code code,
                                const std::function<void(msgpack::Encoder&)>& body,
                                std::function<void(std::unique_ptr<Request>, const Vclock&)> read) {
  std::lock_guard start(start_mu_);
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ != Slot::kFinishing; });
    if (slot_ == Slot::kActive) {
      return Error(Code::kFailedPrecondition, "concurrent requests are not supported");
    }
  }
  // The previous reader, if any, has finished its request and is at most
  // handing over its last packet.
  if (reader_.joinable()) reader_.join();
  GXR_RETURN_IF_ERROR(ctx.Err());

  auto req = std::make_unique<Request>(ctx, handler);
  {
    std::lock_guard lock(mu_);
    slot_ = Slot::kActive;
    req->id = ++req_id_;
    active_ = req.get();
  }
  // From here until Finish, the end of the request's context (or Cancel)
  // closes the connection so that blocked reads and writes return.
  req->wake = req->source.ctx().OnCancel([conn = conn_.get()] { (void)conn->Close(); });

  Header header;
  header.Code = code;
  header.CodeExist = true;
  header.RequestID = req->id;
  header.RequestIDExist = true;
  std::string frame;
  internal::PackFrame(frame, header, body);
  Status written = internal::WriteFrame(*conn_, frame);
  Result<Vclock> reply = written.ok() ? ReadOk(*req) : Result<Vclock>(written.error());
  if (!reply.ok()) {
    Error err = RequestError(*req, reply.error());
    Finish(*req);
    return err;
  }
  Vclock server = *reply;
  reader_ = std::jthread([read = std::move(read), req = std::move(req), server]() mutable {
    read(std::move(req), server);
  });
  return server;
}

void BxpConsumer::Finish(Request& req) {
  std::unique_ptr<Context::CancelCallback> wake;
  {
    std::lock_guard lock(mu_);
    slot_ = Slot::kIdle;
    if (active_ == &req) active_ = nullptr;
    wake = std::move(req.wake);
    cv_.notify_all();
  }
  // Unregistering waits for a running callback; done outside mu_ because
  // Cancel runs the callback with mu_ held.
  wake.reset();
}

std::optional<Error> BxpConsumer::Interrupted(Request& req) {
  if (req.cancelled.load()) return RequestCanceledError();
  if (!req.source.ctx().Done()) return std::nullopt;
  {
    // The request's context ended: the slot waits for this reader to finish.
    std::lock_guard lock(mu_);
    if (active_ == &req) {
      slot_ = Slot::kFinishing;
      active_ = nullptr;
    }
  }
  if (req.cancelled.load()) return RequestCanceledError();
  if (auto st = req.caller.Err(); !st.ok()) return st.error();
  return req.source.ctx().Err().error();
}

Error BxpConsumer::RequestError(Request& req, const Error& err) {
  if (auto e = Interrupted(req)) return *e;
  return err;
}

Status BxpConsumer::ReadRaw(Request& req, Header& header, msgpack::Decoder& body) {
  for (;;) {
    header = Header{};
    if (auto e = Interrupted(req)) return *e;
    auto frame = internal::ReadFrame(*conn_, req.buffer);
    if (!frame.ok()) return RequestError(req, frame.error());
    // An empty frame has no header: the header decoder meets the end of
    // its input, which reads as the end of the stream.
    if (frame->empty()) return korvel::EofError();
    body.Reset(*frame);
    GXR_RETURN_IF_ERROR(ReadHeader(body, header));
    if (header.RequestIDExist && header.RequestID != req.id) continue;  // another request's
    if (header.CodeExist && (static_cast<uint64_t>(header.Code) & kErrorCodeBit) != 0) {
      return ReadError(static_cast<uint32_t>(static_cast<uint64_t>(header.Code) & ~kErrorCodeBit),
                       body);
    }
    return OkStatus();
  }
}

Result<Vclock> BxpConsumer::ReadOk(Request& req) {
  Header header;
  msgpack::Decoder body{std::string_view()};
  GXR_RETURN_IF_ERROR(ReadRaw(req, header, body));
  if (header.Code != requests::Code::kOk) {
    return Error(Code::kInvalidArgument,
                 fmt::format("unexpected response code: {}", static_cast<int64_t>(header.Code)));
  }
  return ReadVclock(body);
}

Packet BxpConsumer::DecodeRow(const Header& header, msgpack::Decoder& body) {
  Packet packet;
  packet.Header = header;
  auto request = requests::NewRequest(header.Code, body);
  if (request.ok()) {
    packet.Request = std::move(*request);
  } else {
    log::DefaultKv().Error(request.error().ToString());
    packet.Error = request.error();
  }
  return packet;
}

void BxpConsumer::Hand(Request& req, Packet packet) {
  req.handler->Handle(req.source.ctx(), std::move(packet));
}

void BxpConsumer::HandReady(Request& req, std::vector<Packet>& rows, bool at_end) {
  if (rows.empty()) return;
  // Rows go on together while the next frame is already in the read buffer;
  // before a read that may wait on the socket, what was read is handed on.
  if (!at_end && rows.size() < kMaxBatch && korvel::HasWholeFrame(conn_->Buffered())) return;
  req.handler->HandleBatch(req.source.ctx(), rows);
  rows.clear();
}

void BxpConsumer::ReadSnapshot(std::unique_ptr<Request> req, int end_marks) {
  Header header;
  msgpack::Decoder body{std::string_view()};
  std::vector<Packet> rows;
  for (;;) {
    HandReady(*req, rows, /*at_end=*/false);
    Status st = ReadRaw(*req, header, body);
    if (!st.ok()) {
      HandReady(*req, rows, /*at_end=*/true);
      Finish(*req);
      Hand(*req, Packet{header, nullptr, st.error()});
      return;
    }
    if (header.Code == requests::Code::kOk) {
      if (--end_marks == 0) {
        HandReady(*req, rows, /*at_end=*/true);
        Finish(*req);
        Hand(*req, Packet{});
        return;
      }
      continue;
    }
    rows.push_back(DecodeRow(header, body));
  }
}

void BxpConsumer::ReadSubscribe(std::unique_ptr<Request> req, const Vclock& server, Duration period,
                                const log::KvLogger& logger) {
  ConcurrentVclock ack(server);
  Pokes pokes;
  Header header;
  msgpack::Decoder body{std::string_view()};
  std::optional<Error> err;
  std::vector<Packet> rows;
  {
    std::jthread heartbeat([&] { RunHeartbeat(ack, pokes, period, logger); });
    while (!err) {
      HandReady(*req, rows, /*at_end=*/false);
      if (Status st = ReadRaw(*req, header, body); !st.ok()) {
        err = st.error();
        break;
      }
      // A row counts as received once its frame is read, before the
      // driver or the applier sees it.
      if (header.ReplicaIDExist && header.LsnExist) {
        if (Status st = ack.Raise(header.ReplicaID, header.Lsn); !st.ok()) {
          err = st.error();
          break;
        }
      }
      if (header.LsnExist) {
        rows.push_back(DecodeRow(header, body));
      } else {
        pokes.Poke();  // the source's heartbeat: acknowledge at once
      }
    }
    pokes.Close();
  }  // joins the acknowledgement task
  // The rows read before the failure go first.
  HandReady(*req, rows, /*at_end=*/true);
  Finish(*req);
  Hand(*req, Packet{header, nullptr, *err});
}

void BxpConsumer::RunHeartbeat(const ConcurrentVclock& ack, Pokes& pokes, Duration period,
                               const log::KvLogger& logger) {
  Header header;
  header.Code = requests::Code::kOk;
  header.CodeExist = true;
  std::string frame;
  while (pokes.WaitUntil(Clock::now() + period)) {
    // Each acknowledgement starts a new period: the wait above counts from here.
    const Vclock vclock = ack.Copy();
    frame.clear();
    internal::PackFrame(frame, header, [&](msgpack::Encoder& enc) { internal::EncodeAckBody(enc, vclock); });
    if (Status st = internal::WriteFrame(*conn_, frame); !st.ok()) {
      logger.Debug("heartbeat send error", log::String("error", st.error().ToString()));
    }
  }
}

}  // namespace gxr::replica
