#include "src/internal/mergedcontext/merged_context.h"

namespace gxr::mergedcontext {
namespace {

// The earlier of two deadlines; `a` when they are equal.
std::optional<TimePoint> Earlier(const std::optional<TimePoint>& a, const std::optional<TimePoint>& b) {
  if (a && b) return *b < *a ? b : a;
  return a ? a : b;
}

}  // namespace

MergedContext::MergedContext(const Context& a, const Context& b)
    : a_(a), b_(b) {
  // The child has no parent of its own and ends only through End (a
  // parent's deadline ends that parent, whose callback runs End), so the
  // error is always recorded before the child ends. A parent that has ended
  // already runs its callback here, at once.
  on_a_ = a_.OnCancel([this] { End(a_); });
  on_b_ = b_.OnCancel([this] { End(b_); });
}

MergedContext::~MergedContext() {
  on_b_.reset();
  on_a_.reset();
}

void MergedContext::End(const Context& parent) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      Status s = parent.Err();
      err_ = s.ok() ? ContextCanceled() : s.error();
    }
  }
  child_.Cancel();
}

Status MergedContext::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return OkStatus();
}

std::optional<TimePoint> MergedContext::Deadline() const {
  return Earlier(b_.Deadline(), a_.Deadline());
}

std::unique_ptr<MergedContext> NewMergedContext(const Context& a, const Context& b) {
  return std::make_unique<MergedContext>(a, b);
}

}  // namespace gxr::mergedcontext
