#include "src/internal/reporter/reporter.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/logger.h"

namespace gxr::reporter {
namespace {

using namespace std::chrono_literals;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Counter {
  std::atomic<uint64_t> n{0};
};

// Counters by name. Readers take the current map with one atomic load and
// never lock; writers (a new name, Reset, ResetAll) publish a new map under
// a mutex. Published maps and counters stay alive until the reporter is
// destroyed, so a reader holding an older map is always safe; the number of
// maps grows only with new names and resets.
using CounterMap = std::unordered_map<std::string, Counter*, StringHash, std::equal_to<>>;

class ReporterImpl final : public Reporter {
 public:
  explicit ReporterImpl(std::chrono::nanoseconds interval) : interval_(interval) {
    auto empty = std::make_unique<const CounterMap>();
    counters_.store(empty.get(), std::memory_order_release);
    maps_.push_back(std::move(empty));
  }
  ~ReporterImpl() override { Stop(); }

  uint64_t Get(std::string_view name) const override {
    const CounterMap* m = counters_.load(std::memory_order_acquire);
    auto it = m->find(name);
    return it == m->end() ? 0 : it->second->n.load(std::memory_order_relaxed);
  }

  void Inc(std::string_view name) override { Add(name, 1); }

  void Add(std::string_view name, uint64_t n) override {
    const CounterMap* m = counters_.load(std::memory_order_acquire);
    auto it = m->find(name);
    Counter* c = it != m->end() ? it->second : Insert(name);
    c->n.fetch_add(n, std::memory_order_relaxed);
  }

  void Report() override {
    nlohmann::json values = nlohmann::json::object();
    const CounterMap* m = counters_.load(std::memory_order_acquire);
    for (const auto& [name, c] : *m) values[name + "_count"] = c->n.load(std::memory_order_relaxed);
    {
      std::lock_guard lock(values_mu_);
      for (const auto& [name, v] : values_) values[name] = v;
    }
    log::L().Info("Report", log::Any("values", std::move(values)));
  }

  void Reset(std::string_view name) override {
    {
      std::lock_guard lock(write_mu_);
      const CounterMap* m = counters_.load(std::memory_order_relaxed);
      if (m->find(name) != m->end()) {
        auto next = std::make_unique<CounterMap>(*m);
        next->erase(next->find(name));
        Publish(std::move(next));
      }
    }
    std::lock_guard lock(values_mu_);
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  }

  void ResetAll() override {
    {
      std::lock_guard lock(write_mu_);
      Publish(std::make_unique<CounterMap>());
    }
    std::lock_guard lock(values_mu_);
    values_.clear();
  }

  void Set(std::string_view name, nlohmann::json value) override {
    std::lock_guard lock(values_mu_);
    values_.insert_or_assign(std::string(name), std::move(value));
  }

  void SetReportInterval(std::chrono::nanoseconds interval) override {
    std::lock_guard lock(mu_);
    interval_ = interval;
    next_tick_ = Clock::now() + interval;
    ++interval_gen_;
    cv_.notify_all();
  }

  void Start(const Context& ctx) override {
    std::unique_lock lock(mu_);
    if (running_ && cancel_ && !cancel_->ctx().Done()) return;
    // A thread whose context has ended is joined before a new one starts
    // (outside the lock: it takes the lock on its way out).
    std::jthread old = std::move(thread_);
    std::unique_ptr<CancelSource> old_cancel = std::move(cancel_);
    lock.unlock();
    if (old.joinable()) old.join();
    lock.lock();
    if (running_) return;  // another Start won meanwhile
    running_ = true;
    cancel_ = std::make_unique<CancelSource>(ctx);
    Context task_ctx = cancel_->ctx();
    thread_ = std::jthread([this, task_ctx] { Run(task_ctx); });
  }

  void Stop() override {
    std::jthread t;
    std::unique_ptr<CancelSource> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_);
      if (cancel) cancel->Cancel();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  void SetHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  Counter* Insert(std::string_view name) {
    std::lock_guard lock(write_mu_);
    const CounterMap* m = counters_.load(std::memory_order_relaxed);
    if (auto it = m->find(name); it != m->end()) return it->second;  // another thread won
    counters_owned_.push_back(std::make_unique<Counter>());
    Counter* c = counters_owned_.back().get();
    auto next = std::make_unique<CounterMap>(*m);
    next->emplace(std::string(name), c);
    Publish(std::move(next));
    return c;
  }

  // Requires write_mu_.
  void Publish(std::unique_ptr<CounterMap> next) {
    counters_.store(next.get(), std::memory_order_release);
    maps_.push_back(std::move(next));
  }

  void Run(Context ctx) {
    log::L().Debug("Reporter started");
    std::unique_lock lock(mu_);
    next_tick_ = Clock::now() + interval_;
    while (!ctx.Done()) {
      const uint64_t gen = interval_gen_;
      auto changed = [&] { return interval_gen_ != gen; };
      if (interval_ > std::chrono::nanoseconds::zero()) {
        ctx.WaitUntil(cv_, lock, next_tick_, changed);
      } else {
        ctx.Wait(cv_, lock, changed);  // no reports until a positive interval
      }
      if (ctx.Done()) break;
      if (changed() || interval_ <= std::chrono::nanoseconds::zero()) continue;
      auto now = Clock::now();
      if (now < next_tick_) continue;
      next_tick_ += interval_;
      if (next_tick_ <= now) next_tick_ = now + interval_;  // skip missed ticks
      auto hook = hook_;
      lock.unlock();
      Report();
      if (hook) hook();
      lock.lock();
    }
    running_ = false;
    lock.unlock();
    log::L().Debug("Reporter done");
  }

  // Counters.
  std::atomic<const CounterMap*> counters_{nullptr};
  std::mutex write_mu_;
  std::vector<std::unique_ptr<const CounterMap>> maps_;  // guarded by write_mu_
  std::vector<std::unique_ptr<Counter>> counters_owned_;  // guarded by write_mu_

  // Values.
  mutable std::mutex values_mu_;
  std::map<std::string, nlohmann::json, std::less<>> values_;  // guarded by values_mu_

  // Reporting thread.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::nanoseconds interval_;  // guarded by mu_
  TimePoint next_tick_{};               // guarded by mu_
  uint64_t interval_gen_ = 0;           // guarded by mu_
  bool running_ = false;                // guarded by mu_
  std::function<void()> hook_;          // guarded by mu_
  std::unique_ptr<CancelSource> cancel_;  // guarded by mu_
  std::jthread thread_;                 // guarded by mu_; last: joined first
};

struct Global {
  std::mutex mu;
  ReporterImpl* instance = nullptr;  // guarded by mu; never destroyed once made
};

Global& TheGlobal() {
  static auto* g = new Global();
  return *g;
}

}  // namespace

std::unique_ptr<Reporter> NewReporter(std::chrono::nanoseconds interval) {
  return std::make_unique<ReporterImpl>(interval);
}

void Init(std::chrono::nanoseconds interval) {
  Global& g = TheGlobal();
  ReporterImpl* r = nullptr;
  {
    std::lock_guard lock(g.mu);
    if (g.instance == nullptr) {
      g.instance = new ReporterImpl(interval);  // lives until the process ends
      return;
    }
    r = g.instance;
  }
  r->SetReportInterval(interval);
}

Reporter& R() {
  Global& g = TheGlobal();
  bool created = false;
  ReporterImpl* r;
  {
    std::lock_guard lock(g.mu);
    if (g.instance == nullptr) {
      g.instance = new ReporterImpl(60s);  // lives until the process ends
      created = true;
    }
    r = g.instance;
  }
  if (created) log::L().Error("Reporter is not initialized");
  return *r;
}

void SetReportHookForTest(Reporter& r, std::function<void()> hook) {
  static_cast<ReporterImpl&>(r).SetHook(std::move(hook));
}

}  // namespace gxr::reporter
