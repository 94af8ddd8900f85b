// The router over three writers: rows to their bucket's owner, commit
// markers to the other participants of a transaction, positions to the
// writers that got nothing of it. A run routed in one call gives each writer
// what routing its events one call at a time gave, except that positions are
// coalesced: of the positions a writer would get of one source replicaset
// in a row (with no event of that source in between), only the last.
#include "src/pkg/klpusher/internal/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace gxr::klpusher::internal {
namespace {

const std::vector<std::string> kWriters = {"A", "B", "C"};

// Buckets 1..3 belong to A, B and C; 9 to a replicaset the router does not
// know; others to none.
Result<std::string_view> Owner(int32_t bucket) {
  static const std::string kStranger = "D";
  if (bucket >= 1 && bucket <= 3) return std::string_view(kWriters[static_cast<size_t>(bucket) - 1]);
  if (bucket == 9) return std::string_view(kStranger);
  return Error(Code::kInvalidArgument, "Bucket id " + std::to_string(bucket) + " is out of range");
}

// Events in a short text, one word each: source replicaset (x or y), then
//   r<tsn>.<lsn>@<bucket>[c]  an INSERT row of transaction <tsn> (c: commit)
//   u<tsn>.<lsn>[c]           an UPDATE of transaction <tsn>, to every writer
//   n<lsn>                    a NOP without a TSN (a position of the stream)
//   s@<bucket>                a snapshot row
//   ?                         an event of an unknown type
// and the router's own output:
//   m<tsn>.<lsn>              a commit marker
//   p<lsn>                    a position
EventPtr Parse(const std::string& word) {
  auto e = std::make_shared<Event>();
  e->set_replicasetuuid(word.substr(0, 1));
  const char kind = word[1];
  std::string rest = word.substr(2);
  if (!rest.empty() && rest.back() == 'c') {
    e->set_iscommit(true);
    rest.pop_back();
  }
  if (const size_t at = rest.find('@'); at != std::string::npos) {
    e->set_bucketid(std::stoi(rest.substr(at + 1)));
    rest.resize(at);
  }
  uint64_t lsn = 0;
  if (const size_t dot = rest.find('.'); dot != std::string::npos) {
    e->set_hastsn(true);
    e->set_tsn(std::stoll(rest.substr(0, dot)));
    lsn = std::stoull(rest.substr(dot + 1));
  } else if (!rest.empty()) {
    lsn = std::stoull(rest);
  }
  if (lsn > 0) e->add_vclock(lsn);
  switch (kind) {
    case 'r': e->set_eventtype(INSERT); break;
    case 'u': e->set_eventtype(UPDATE); break;
    case 'n': e->set_eventtype(NOP); break;
    case 's': e->set_eventtype(REPLACE); e->set_issnap(true); break;
    default: e->set_eventtype(UNKNOWN); break;
  }
  return e;
}

std::vector<EventPtr> Events(const std::string& text) {
  std::vector<EventPtr> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(Parse(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

std::string Text(const Event& e) {
  const std::string lsn = e.vclock_size() > 0 ? std::to_string(e.vclock(0)) : "";
  std::string out = e.replicasetuuid();
  if (e.eventtype() == NOP && e.hastsn()) return out + "m" + std::to_string(e.tsn()) + "." + lsn;
  switch (e.eventtype()) {
    case INSERT: out += "r"; break;
    case UPDATE: out += "u"; break;
    case REPLACE: out += "s"; break;
    case NOP: out += "n"; break;
    default: out += "?"; break;
  }
  if (e.hastsn()) out += std::to_string(e.tsn()) + ".";
  out += lsn;
  if (e.bucketid() != 0) out += "@" + std::to_string(e.bucketid());
  if (e.iscommit()) out += "c";
  return out;
}

// Each writer's share as text; events made by the router (not in `in`)
// that are positions read "p<lsn>".
std::map<std::string, std::string> Shares(const std::vector<std::vector<EventPtr>>& shares,
                                          const std::vector<EventPtr>& in) {
  std::map<std::string, std::string> out;
  for (size_t w = 0; w < kWriters.size(); ++w) {
    std::string& text = out[kWriters[w]];
    for (const EventPtr& e : shares[w]) {
      const bool ours = std::find(in.begin(), in.end(), e) == in.end();
      if (!text.empty()) text += " ";
      text += ours && !e->hastsn() ? e->replicasetuuid() + "p" + std::to_string(e->vclock(0)) : Text(*e);
    }
  }
  return out;
}

// A share's events per source replicaset, without the positions that
// another position of the same source follows with no event of that source
// in between. Events of different sources keep no order between them in a
// writer; those of one source do.
std::map<char, std::string> Coalesced(const std::string& share) {
  std::map<char, std::vector<std::string>> by_source;
  size_t pos = 0;
  while (pos < share.size()) {
    size_t end = share.find(' ', pos);
    if (end == std::string::npos) end = share.size();
    const std::string word = share.substr(pos, end - pos);
    std::vector<std::string>& words = by_source[word[0]];
    if (word[1] == 'p' && !words.empty() && words.back()[1] == 'p') words.pop_back();
    words.push_back(word);
    pos = end + 1;
  }
  std::map<char, std::string> out;
  for (const auto& [source, words] : by_source) {
    for (const std::string& w : words) out[source] += (out[source].empty() ? "" : " ") + w;
  }
  return out;
}

struct Case {
  const char* name;
  const char* events;
  // What A, B and C get when the events are routed in one call.
  const char* a;
  const char* b;
  const char* c;
};

TEST(RouterTest, RoutesARunAsEventByEventRoutingDid) {
  const std::vector<Case> cases = {
      {"rows to different owners commit on each", "xr5.1@1 xr5.2@2c", "xr5.1@1 xm5.2", "xr5.2@2c", "xp2"},
      {"a commit to every writer needs no marker", "xr5.1@1 xu5.2c", "xr5.1@1 xu5.2c", "xu5.2c", "xu5.2c"},
      {"positions coalesce up to the next transaction of their source",
       "xr5.1@1c xr6.2@1c xr7.3@2c xr8.4@1c", "xr5.1@1c xr6.2@1c xp3 xr8.4@1c", "xp2 xr7.3@2c xp4", "xp4"},
      {"positions of each source replicaset apart", "xr5.1@1c yr5.7@1c xr6.2@2c",
       "xr5.1@1c yr5.7@1c xp2", "xp1 xr6.2@2c yp7", "xp2 yp7"},
      {"an event without a TSN moves the others' positions", "xr5.1@1c xn2 xr6.3@3", "xr5.1@1c xn2",
       "xp1 xn2", "xp1 xn2 xr6.3@3"},
      {"snapshot rows move no position; unknown types are skipped", "xs@1 x? xs@2 xn3", "xs@1 xn3",
       "xs@2 xn3", "xn3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EventPtr> events = Events(c.events);
    const std::map<std::string, std::string> want = {{"A", c.a}, {"B", c.b}, {"C", c.c}};

    Router batch(kWriters);
    std::vector<std::vector<EventPtr>> shares;
    size_t routed = 0;
    ASSERT_TRUE(batch.Route(events, Owner, shares, &routed).ok());
    EXPECT_EQ(routed, events.size());
    EXPECT_EQ(Shares(shares, events), want);

    Router single(kWriters);
    std::vector<std::vector<EventPtr>> one_by_one;
    for (const EventPtr& e : events) {
      ASSERT_TRUE(single.Route(std::span<const EventPtr>(&e, 1), Owner, one_by_one, &routed).ok());
      EXPECT_EQ(routed, 1u);
    }
    const std::map<std::string, std::string> singly = Shares(one_by_one, events);
    for (const std::string& w : kWriters) EXPECT_EQ(Coalesced(singly.at(w)), Coalesced(want.at(w))) << w;
  }
}

// A router shares one marker and one position among the writers that get
// them: a run costs one allocation per made event, not per writer.
TEST(RouterTest, MadeEventsAreShared) {
  Router router(kWriters);
  std::vector<std::vector<EventPtr>> shares;
  size_t routed = 0;
  ASSERT_TRUE(router.Route(Events("xr5.1@1 xr5.2@2 xr5.3@3 xu5.4 xr5.5@1c"), Owner, shares, &routed).ok());
  ASSERT_EQ(Shares(shares, {}).at("B"), "xr5.2@2 xu5.4 xm5.5");
  EXPECT_EQ(shares[1].back(), shares[2].back());
  ASSERT_TRUE(router.Route(Events("xr6.6@1c"), Owner, shares, &routed).ok());
  EXPECT_EQ(shares[1].back(), shares[2].back());
  EXPECT_NE(shares[1].back(), shares[1][2]);
}

// A run stops at an event that cannot be routed: the events before it are
// in the shares, and routing resumes with it, in the same transaction. A
// writer inside that transaction gets the positions it is owed (here of the
// other source replicaset) only after the transaction's end.
TEST(RouterTest, StopsAtAnUnroutableEventAndResumesWithIt) {
  for (int32_t bad : {0, 9}) {
    SCOPED_TRACE(bad);
    const std::vector<EventPtr> events =
        Events("xr4.1@3c yr6.7@3c xr5.2@1 xr5.3@" + std::to_string(bad) + " xr5.4@2c");
    Router router(kWriters);
    std::vector<std::vector<EventPtr>> shares;
    size_t routed = 0;
    Status s = router.Route(events, Owner, shares, &routed);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ToString(), bad == 9 ? "non existing bucket_id in destination cluster"
                                               : "Bucket id 0 is out of range");
    EXPECT_EQ(routed, 3u);
    const std::map<std::string, std::string> before = {
        {"A", "xp1 xr5.2@1"}, {"B", "xp1 yp7"}, {"C", "xr4.1@3c yr6.7@3c"}};
    EXPECT_EQ(Shares(shares, events), before);

    // The bucket map is fixed (the event now goes to C); the transaction
    // still commits on A and C.
    std::vector<EventPtr> rest = {Events("xr5.3@3")[0], events[4]};
    for (auto& share : shares) share.clear();
    ASSERT_TRUE(router.Route(rest, Owner, shares, &routed).ok());
    EXPECT_EQ(routed, 2u);
    const std::map<std::string, std::string> after = {
        {"A", "xm5.4 yp7"}, {"B", "xr5.4@2c"}, {"C", "xr5.3@3 xm5.4"}};
    EXPECT_EQ(Shares(shares, rest), after);
  }
}

}  // namespace
}  // namespace gxr::klpusher::internal
