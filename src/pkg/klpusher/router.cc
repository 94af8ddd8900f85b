#include "src/pkg/klpusher/internal/router.h"

#include <algorithm>

namespace gxr::klpusher::internal {

namespace {

bool ByBucket(int type) { return type == INSERT || type == REPLACE || type == UPSERT; }
bool ToAll(int type) {
  return type == NOP || type == UPDATE || type == DELETE || type == TRUNCATE || type == VCLOCK;
}

}  // namespace

bool Router::Routes(int type) { return ByBucket(type) || ToAll(type); }

Router::Router(std::vector<std::string> writers, Skipped skipped)
    : writers_(std::move(writers)), skipped_(std::move(skipped)), participant_(writers_.size(), 0), reached_(writers_.size(), 0) {}

void Router::SettlePosition(size_t w, std::string_view source, std::vector<std::vector<EventPtr>>& shares) {
  for (auto it = owed_.begin(); it != owed_.end(); ++it) {
    if (it->writer != w || SourceOf(*it) != source) continue;
    shares[w].push_back(Made(*it));
    owed_.erase(it);
    return;
  }
}

void Router::SettleAll(std::vector<std::vector<EventPtr>>& shares) {
  // A writer inside the open transaction gets its positions after the
  // transaction's end: a position inside a transaction would end it there.
  // They outlive the call, so they are made now.
  std::erase_if(owed_, [&](Owed& o) {
    if (txn_open_ && participant_[o.writer]) {
      o.made = Made(o);
      o.last = nullptr;
      return false;
    }
    shares[o.writer].push_back(Made(o));
    return true;
  });
  position_of_ = nullptr;
  position_.reset();
}

void Router::SettleCarried(std::vector<std::vector<EventPtr>>& shares) {
  std::erase_if(owed_, [&](const Owed& o) {
    if (o.made == nullptr) return false;
    shares[o.writer].push_back(o.made);
    return true;
  });
}

std::string_view Router::SourceOf(const Owed& o) {
  return o.made ? o.made->replicasetuuid() : o.last->replicasetuuid();
}

EventPtr Router::Made(const Owed& o) { return o.made ? o.made : PositionOf(*o.last); }

EventPtr Router::PositionOf(const Event& last) {
  if (position_of_ != &last) {
    auto position = std::make_shared<Event>();
    position->set_eventtype(NOP);
    position->set_replicasetuuid(last.replicasetuuid());
    position->set_lsn(last.lsn());
    *position->mutable_vclock() = last.vclock();
    position_ = std::move(position);
    position_of_ = &last;
  }
  return position_;
}

void Router::OwePositions(const Event& last) {
  // Snapshot rows move no position: the snapshot's closing NOP does, once
  // the load is complete.
  if (last.issnap() || last.vclock_size() == 0) return;
  for (size_t w = 0; w < writers_.size(); ++w) {
    if (reached_[w]) continue;
    // A later position of the same source replicaset replaces the one owed.
    auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) {
      return o.writer == w && SourceOf(o) == last.replicasetuuid();
    });
    if (it != owed_.end()) {
      *it = Owed{w, &last, nullptr};
    } else {
      owed_.push_back(Owed{w, &last, nullptr});
    }
  }
}

Status Router::Route(std::span<const EventPtr> events, const Owner& owner,
                     std::vector<std::vector<EventPtr>>& shares, size_t* routed) {
  if (shares.size() < writers_.size()) shares.resize(writers_.size());
  Status result = OkStatus();
  size_t done = 0;
  for (; done < events.size(); ++done) {
    const EventPtr& event = events[done];
    const int type = event->eventtype();
    std::fill(reached_.begin(), reached_.end(), 0);
    if (ByBucket(type)) {
      Result<std::string_view> uuid = owner(event->bucketid());
      if (!uuid.ok()) {
        result = uuid.error();
        break;
      }
      auto it = std::find(writers_.begin(), writers_.end(), *uuid);
      if (it == writers_.end()) {
        result = Error(Code::kNotFound, "non existing bucket_id in destination cluster");
        break;
      }
      reached_[static_cast<size_t>(it - writers_.begin())] = 1;
    } else if (ToAll(type)) {
      std::fill(reached_.begin(), reached_.end(), 1);
    } else {
      if (skipped_) skipped_(*event);
      continue;
    }

    // Remember who holds part of the source transaction, so that each of
    // them commits it.
    if (event->hastsn() && (event->replicasetuuid() != txn_replicaset_ || event->tsn() != txn_tsn_)) {
      txn_replicaset_ = event->replicasetuuid();
      txn_tsn_ = event->tsn();
      std::fill(participant_.begin(), participant_.end(), 0);
    }
    if (event->hastsn()) txn_open_ = !event->iscommit();
    for (size_t w = 0; w < writers_.size(); ++w) {
      if (!reached_[w]) continue;
      // A writer sees the position before a transaction ahead of its rows.
      if (!owed_.empty()) SettlePosition(w, event->replicasetuuid(), shares);
      shares[w].push_back(event);
    }
    if (!event->hastsn()) {
      OwePositions(*event);
      continue;
    }
    for (size_t w = 0; w < writers_.size(); ++w) participant_[w] |= reached_[w];
    if (!event->iscommit()) continue;
    EventPtr marker;
    for (size_t w = 0; w < writers_.size(); ++w) {
      if (!participant_[w] || reached_[w]) continue;
      if (marker == nullptr) {
        auto m = std::make_shared<Event>();
        m->set_eventtype(NOP);
        m->set_replicasetuuid(event->replicasetuuid());
        m->set_hastsn(true);
        m->set_tsn(event->tsn());
        m->set_iscommit(true);
        m->set_lsn(event->lsn());
        *m->mutable_vclock() = event->vclock();
        marker = std::move(m);
      }
      shares[w].push_back(marker);
    }
    reached_.swap(participant_);
    std::fill(participant_.begin(), participant_.end(), 0);
    txn_replicaset_.clear();
    txn_tsn_ = 0;
    // Positions held back over the transaction (from an earlier call) go
    // now; the writers that got none of it are owed its own.
    SettleCarried(shares);
    OwePositions(*event);
  }
  // The owed positions point into `events`: settled before the call ends,
  // or made and kept while their writers are inside a transaction.
  SettleAll(shares);
  *routed = done;
  return result;
}

}  // namespace gxr::klpusher::internal
