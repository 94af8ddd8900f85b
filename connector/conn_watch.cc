// Watched keys of a Connection: registration, the watcher threads and
// unregistration.
#include <algorithm>

#include "connector/internal/conn.h"
#include "connector/connection.h"
#include "connector/errors.h"
#include "connector/requests.h"

namespace gxr::korvel {


// Refuses unless the options' required protocol features include kWatchers. Only opts_ is checked,
// not what the server announced.
Result<std::shared_ptr<Watcher>> Connection::NewWatcher(std::string key, WatchCallback callback) {
  const auto& req = opts_.RequiredProtocolInfo.features;
  if (std::find(req.begin(), req.end(), ProtocolFeature::kWatchers) == req.end()) {
    return gxr::Error(Code::kFailedPrecondition, "the feature " + ToString(ProtocolFeature::kWatchers) +
                                                     " must be required by connection options to create a watcher");
  }
  return NewWatcherImpl(key, std::move(callback));
}

// Returns the key's shared slot with its subscriber count raised by one. The first caller inserts
// the slot holding an unready notification and sends the watch request. On success it sets cnt to
// 1; on failure it removes the slot and wakes waiters, who loop and may register the key
// themselves. A later caller joins only once unready is null, and otherwise waits and looks again.
Result<std::shared_ptr<Connection::WatchSlot>> Connection::SubscribeWatchChannel(const std::string& key) {
  for (;;) {
    std::shared_ptr<WatchSlot> slot;
    bool inserted = false;
    {
      std::lock_guard lock(watch_mu_);
      auto it = watch_map_.find(key);
      if (it == watch_map_.end()) {
        slot = std::make_shared<WatchSlot>();
        slot->key = key;
        slot->unready = std::make_shared<Notification>();
        watch_map_.emplace(key, slot);
        inserted = true;
      } else {
        slot = it->second;
      }
    }
    // The request goes out with no lock held; other threads that find the slot meanwhile block on
    // its unready notification.
    if (inserted) {
      Status st = Do(NewWatchRequest(key))->Err();
      std::shared_ptr<Notification> unready;
      if (!st.ok()) {
        {
          std::lock_guard lock(watch_mu_);
          auto it = watch_map_.find(key);
          // Erased only if the map still holds this slot, not a later one for the same key.
          if (it != watch_map_.end() && it->second == slot) watch_map_.erase(it);
        }
        {
          std::lock_guard sl(slot->mu);
          unready = std::move(slot->unready);
        }
        unready->Notify();
        return st.error();
      }
      {
        std::lock_guard sl(slot->mu);
        slot->cnt = 1;
        unready = std::move(slot->unready);
      }
      unready->Notify();
      return slot;
    }
    std::shared_ptr<Notification> wait;
    {
      std::lock_guard sl(slot->mu);
      if (!slot->unready) {
        ++slot->cnt;
        return slot;
      }
      wait = slot->unready;
    }
    // Registered or unregistered by another thread right now: wait for it
    // to finish and look again (the key may be gone by then).
    wait->WaitForNotification();
  }
}

Result<std::shared_ptr<Watcher>> Connection::NewWatcherImpl(const std::string& key, WatchCallback callback) {
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<WatchSlot> slot, SubscribeWatchChannel(key));
  auto w = std::make_shared<ConnWatcher>();
  w->callback = std::move(callback);
  {
    std::lock_guard lock(watch_mu_);
    // Expired entries are dropped on each registration, so the list does not grow with finished
    // watchers.
    std::erase_if(watchers_, [](const std::weak_ptr<ConnWatcher>& p) { return p.expired(); });
    watchers_.push_back(w);
  }
  watcher_tasks_.Spawn([this, slot, w] { WatcherTask(slot, w); });
  return std::shared_ptr<Watcher>(w);
}

// Delivers the slot's value whenever its version differs from the last one delivered. Several
// changes between wake-ups therefore reach the callback once, with the newest value. Once done is
// cancelled, the watcher drops its subscription, and the last subscriber unwatches the key and
// removes the slot.
void Connection::WatcherTask(std::shared_ptr<WatchSlot> slot, std::shared_ptr<ConnWatcher> w) {
  w->thread_id.store(std::this_thread::get_id());
  const Context& done = w->done.ctx();
  uint64_t delivered = 0;
  while (!done.Done()) {
    std::shared_ptr<Notification> changed;
    uint64_t version;
    msgpack::Value value;
    {
      std::lock_guard sl(slot->mu);
      // The Eventer fires and resets changed on each change, so a fresh notification is made here,
      // under the lock, before the version is read; any later change fires it.
      if (!slot->changed) slot->changed = std::make_shared<Notification>();
      changed = slot->changed;
      version = slot->version;
      if (version != delivered) value = slot->value;
    }
    if (version != delivered) {
      w->callback(WatchEvent{this, slot->key, std::move(value)});
      delivered = version;
      bool ack = false;
      {
        std::lock_guard sl(slot->mu);
        // The Eventer clears ack on each new version. The first watcher that delivers the current
        // version claims it; a version that has already moved on is not acknowledged.
        if (!slot->ack && slot->version == delivered) {
          slot->ack = true;
          ack = true;
        }
      }
      // Acknowledges the event and asks for the next change; among several
      // watchers of a key only one does it per version.
      if (ack) (void)Do(NewWatchRequest(slot->key))->Err();
      continue;
    }
    changed->WaitForNotification(done);
  }

  // Setting unready before unwatching makes concurrent subscribers wait, then retry and register
  // afresh, rather than join a slot that is about to go.
  bool last = false;
  std::shared_ptr<Notification> unready;
  {
    std::lock_guard sl(slot->mu);
    last = --slot->cnt == 0;
    if (last) unready = slot->unready = std::make_shared<Notification>();
  }
  if (last) {
    // Skipped once the connection is closed, where Do would only return a failed future.
    if (state_.load() != kStateClosed) (void)Do(NewUnwatchRequest(slot->key))->Err();
    {
      std::lock_guard lock(watch_mu_);
      auto it = watch_map_.find(slot->key);
      if (it != watch_map_.end() && it->second == slot) watch_map_.erase(it);
    }
    unready->Notify();
  }
  w->finished.Notify();
}

}  // namespace gxr::korvel
