#include "connector/future.h"

#include <utility>

namespace gxr::korvel {

std::shared_ptr<Future> Future::Failed(gxr::Error err) {
  auto f = std::make_shared<Future>(0);
  f->done_ = true;
  f->err_ = std::move(err);
  return f;
}

bool Future::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return done_; });
}

bool Future::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

Result<std::shared_ptr<Response>> Future::Get() {
  Wait();
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  // Decoded once, under the lock: concurrent Get calls share the result and
  // never move the response's read position at the same time.
  if (!decoded_) {
    Status st = resp_->decodeBody();
    if (!st.ok()) decode_err_ = st.error();
    decoded_ = true;
  }
  if (decode_err_) return *decode_err_;
  return resp_;
}

Status Future::GetTyped(const DataDecoder& decode) {
  Wait();
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return resp_->decodeBodyTyped(decode);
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

void Future::AppendPush(std::shared_ptr<Response> push) {
  std::lock_guard lock(mu_);
  if (done_) return;
  push->code = kCodePush;
  pushes_.push_back(std::move(push));
  cv_.notify_all();
}

void Future::SetResponse(std::shared_ptr<Response> resp) {
  std::lock_guard lock(mu_);
  if (done_) return;
  resp_ = std::move(resp);
  done_ = true;
  cv_.notify_all();
}

void Future::SetError(gxr::Error err) {
  std::lock_guard lock(mu_);
  if (done_) return;
  err_ = std::move(err);
  done_ = true;
  cv_.notify_all();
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
      if (!fut_->cv_.wait_until(lock, until, [&] { return fut_->done_ || fut_->pushes_.size() > seen; })) break;
    }
    if (!taken) {
      resp_ = nullptr;
      return false;
    }
    // Decoded under the future's lock, like Get, so that the final answer is
    // never decoded by two threads at once.
    Status st = taken->decodeBody();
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
