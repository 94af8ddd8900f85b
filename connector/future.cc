#include "connector/future.h"

#include <utility>

namespace gxr::korvel {

std::shared_ptr<Future> Future::Failed(gxr::Error err) {
  auto f = std::make_shared<Future>(0);
  f->done_ = true;
  f->done_flag_.store(true, std::memory_order_release);
  f->err_ = std::move(err);
  return f;
}

bool Future::Wait(const Context& ctx) const {
  if (done_flag_.load(std::memory_order_acquire)) return true;
  std::unique_lock lock(mu_);
  ++waiters_;
  const bool done = ctx.Wait(cv_, lock, [&] { return done_; });
  --waiters_;
  return done;
}

bool Future::IsDone() const {
  // done_flag_ is set under mu_ together with done_ and never cleared.
  return done_flag_.load(std::memory_order_acquire);
}

uint32_t Future::WaitersForTest() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

Result<std::shared_ptr<const Response>> Future::DecodedLocked() {
  // Decoded once, under the lock, before anyone gets the answer: whoever
  // holds it may read it while others call Get or walk iterators.
  GXR_RETURN_IF_ERROR(resp_->decodeBodyOnce());
  return std::shared_ptr<const Response>(resp_);
}

Result<std::shared_ptr<const Response>> Future::Get() {
  Wait();
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return DecodedLocked();
}

Status Future::GetTyped(const DataDecoder& decode) {
  Wait();
  std::shared_ptr<const Response> resp;
  {
    std::lock_guard lock(mu_);
    if (err_) return *err_;
    resp = resp_;
  }
  // A typed decoding only reads the frame, so it needs no lock.
  return resp->decodeBodyTyped(decode);
}

Status Future::GetTyped(const DataDecoder& decode, SQLInfo* info, std::vector<ColumnMetaData>* meta) {
  Wait();
  std::shared_ptr<const Response> resp;
  {
    std::lock_guard lock(mu_);
    if (err_) return *err_;
    resp = resp_;
  }
  TypedBody typed;
  Status st = resp->decodeBodyTyped(decode, &typed);
  *info = std::move(typed.sql_info);
  *meta = std::move(typed.meta_data);
  return st;
}

const Notification& Future::WaitChan() {
  std::lock_guard lock(mu_);
  if (!done_note_) {
    done_note_ = std::make_unique<Notification>();
    if (done_) done_note_->Notify();
  }
  return *done_note_;
}

Status Future::Err() {
  Wait();
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return OkStatus();
}

TimeoutResponseIterator Future::GetIterator() {
  // The iterator keeps the future alive; the caller holds it by shared_ptr.
  return TimeoutResponseIterator(shared_from_this());
}

// Completions notify after releasing mu_, so that a woken waiter does not at
// once block on the lock still held by the completing thread. A waiter counts
// itself in waiters_ under mu_ before it sleeps, so a completion that finds
// no waiter there cannot miss one: a later waiter sees done_ under mu_.

void Future::AppendPush(std::shared_ptr<Response> push) {
  uint32_t waiters = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    push->code = kCodePush;
    pushes_.push_back(std::move(push));
    waiters = waiters_;
  }
  WakeWaiters(waiters);
}

bool Future::Complete(std::shared_ptr<Response> resp, std::optional<gxr::Error> err, uint32_t& waiters) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  resp_ = std::move(resp);
  err_ = std::move(err);
  done_ = true;
  done_flag_.store(true, std::memory_order_release);
  waiters = waiters_;
  // Under mu_, so that WaitChan cannot make the signal in between; its
  // waiters never take mu_.
  if (done_note_) done_note_->Notify();
  return true;
}

void Future::SetResponse(std::shared_ptr<Response> resp) {
  uint32_t waiters = 0;
  if (Complete(std::move(resp), std::nullopt, waiters)) WakeWaiters(waiters);
}

void Future::SetError(gxr::Error err) {
  uint32_t waiters = 0;
  if (Complete(nullptr, std::move(err), waiters)) WakeWaiters(waiters);
}

bool TimeoutResponseIterator::Next() {
  if (done_ || err_ || !fut_) {
    resp_ = nullptr;
    return false;
  }
  std::shared_ptr<Response> taken;
  bool is_final = false;
  {
    std::unique_lock lock(fut_->mu_);
    const TimePoint until = Clock::now() + timeout_;
    for (;;) {
      if (cur_pos_ < fut_->pushes_.size()) {
        taken = fut_->pushes_[cur_pos_];
      } else if (fut_->done_ && fut_->resp_) {
        taken = fut_->resp_;
        is_final = true;
      }
      if (fut_->err_) err_ = fut_->err_;
      if (timeout_ == Duration::zero() || taken || err_) break;
      const size_t seen = fut_->pushes_.size();
      ++fut_->waiters_;
      const bool more =
          fut_->cv_.wait_until(lock, until, [&] { return fut_->done_ || fut_->pushes_.size() > seen; });
      --fut_->waiters_;
      if (!more) break;
    }
    if (!taken) {
      resp_ = nullptr;
      return false;
    }
    // Decoded once, under the future's lock, like Get: an element handed
    // out is never decoded again, so its holders may read it freely.
    Status st = taken->decodeBodyOnce();
    if (!st.ok()) {
      err_ = st.error();
      resp_ = nullptr;
      return false;
    }
  }
  resp_ = std::move(taken);
  if (is_final) {
    done_ = true;
  } else {
    ++cur_pos_;
  }
  return true;
}

}  // namespace gxr::korvel
