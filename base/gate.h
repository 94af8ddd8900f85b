#pragma once
// Gate: refuses new work once closed and waits for the work already in.
//
// Every operation that must not outlive its owner (a call in flight, a
// writer, a pusher) enters the gate first and leaves it when done; the
// owner's Close (or destructor) closes the gate, which refuses later entries
// and blocks until every holder has left. Only then may the owner free what
// the holders use.
//
//   Gate::Holder h = gate_.TryHold();
//   if (!h) return ClosedError();   // the owner is closing
//   ... work that uses the owner ...
//   // h leaves the gate when it goes out of scope
//
// Thread-safety: every method may be called from any thread. Close must not
// be called by a holder of the same gate (it would wait for itself).
// Lifetime: the gate must outlive its holders; destroying a gate that still
// has holders is a bug (it aborts).
//
// A gate may also bound the work in flight: made with a capacity, it refuses
// an entry while that many holders are inside, as a closed gate would;
// IsClosed tells the two refusals apart (a closed gate stays closed). An
// entry may weigh more than one (TryHold(n)): it counts n against the
// capacity, for work whose cost differs, and leaves with all n at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace gxr {

class Gate {
 public:
  // One entry into a gate, left when the holder is destroyed or Release()d.
  // An empty holder (refused by a closed gate, moved from or released)
  // holds nothing. Movable, not copyable.
  class Holder {
   public:
    Holder() = default;
    Holder(Holder&& other) noexcept : gate_(other.gate_), weight_(other.weight_) { other.gate_ = nullptr; }
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { Release(); }

    // True while this holder is inside its gate.
    explicit operator bool() const { return gate_ != nullptr; }
    // What this holder counts in its gate (0 when empty).
    size_t weight() const { return gate_ != nullptr ? weight_ : 0; }
    // Leaves the gate now (nothing when empty). The gate may be destroyed by
    // its owner as soon as this returns for its last holder.
    void Release();

   private:
    friend class Gate;
    Holder(Gate* gate, size_t weight) : gate_(gate), weight_(weight) {}
    Gate* gate_ = nullptr;
    size_t weight_ = 0;
  };

  Gate() = default;
  // At most `capacity` holders inside at once.
  explicit Gate(size_t capacity) : capacity_(capacity) {}
  // Aborts when holders are still inside.
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Enters the gate with weight `n` (at least 1): true, and the caller must
  // call Leave(n) once; false once the gate is closed or when `n` more would
  // exceed its capacity (the caller must not Leave).
  [[nodiscard]] bool TryEnter(size_t n = 1);
  // Leaves after a successful TryEnter(n); wakes Close when the last holder
  // leaves. Never blocks.
  void Leave(size_t n = 1);
  // TryEnter wrapped in a Holder: empty when the gate is closed or the
  // entry does not fit.
  [[nodiscard]] Holder TryHold(size_t n = 1) { return TryEnter(n) ? Holder(this, n) : Holder(); }

  // Closes the gate (later entries are refused) and blocks until every
  // holder has left. Closing again waits the same way. Must not be called
  // by a holder of this gate.
  void Close();
  // As Close, but gives up when `ctx` ends first and returns its error; the
  // gate stays closed either way.
  Status Close(const Context& ctx);

  bool IsClosed() const;
  // The weight of the holders inside now (their number when each weighs 1).
  size_t Count() const;
  // The capacity it was made with (SIZE_MAX: unbounded).
  size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // notified when count_ drops to 0
  const size_t capacity_ = SIZE_MAX;
  size_t count_ = 0;                // guarded by mu_; the holders' weights
  bool closed_ = false;             // guarded by mu_
};

}  // namespace gxr
