/*
 * Implements the calendar interval's arithmetic, its MessagePack payload and its ExtValue hooks.
 * Counter() maps field numbers 0..7 to counters in wire order, so Combine, MarshalMsgpack and
 * UnmarshalMsgpack share one field numbering. Field 8 carries Adjust, which a switch translates
 * between API and wire numbering in each direction. Decoding fills a local Interval and assigns
 * *this only after the whole payload has been accepted, including the check for trailing bytes.
 */
#include "connector/datetime/interval.h"

#include <fmt/format.h>

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::korvel::datetime {
namespace {

// Fields 0..7 are counters and 8 is Adjust, so kAdjustField is also the number of counters.
constexpr int kFieldCount = 9;
constexpr int kAdjustField = 8;

Error Invalid(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

// Two's-complement wrap instead of undefined signed overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The array order must match the wire field numbers, and callers keep field in [0, kAdjustField).
int64_t* Counter(Interval& iv, int field) {
  int64_t* counters[] = {&iv.Year, &iv.Month, &iv.Week, &iv.Day, &iv.Hour, &iv.Min, &iv.Sec, &iv.Nsec};
  return counters[field];
}

template <class Op>
Interval Combine(const Interval& a, const Interval& b, Op op) {
  // Starting from a copy of a leaves a's Adjust in the result, because only the eight counters are
  // combined.
  Interval r = a;
  Interval rb = b;  // a copy, to reach its counters through Counter()
  for (int f = 0; f < kAdjustField; ++f) *Counter(r, f) = op(*Counter(r, f), *Counter(rb, f));
  return r;
}

}  // namespace

Interval Interval::Add(const Interval& other) const { return Combine(*this, other, WrapAdd); }
Interval Interval::Sub(const Interval& other) const { return Combine(*this, other, WrapSub); }

Result<std::string> Interval::MarshalMsgpack() const {
  int64_t wire_adjust;
  switch (Adjust) {
    // The enum numbers differ from the wire numbers: ClampAdjust is 0 in the API but 1 on the
    // wire.
    case ClampAdjust: wire_adjust = 1; break;
    case OverflowAdjust: wire_adjust = 0; break;
    case MonthEndAdjust: wire_adjust = 2; break;
    default: return Invalid(fmt::format("unsupported Adjust: {}", static_cast<int>(Adjust)));
  }
  // n counts the non-zero entries, Adjust included, so OverflowAdjust (wire 0) writes no pair at
  // all. Example: Hour -2 with ClampAdjust gives n 2 and the pairs (4, -2), (8, 1).
  const int64_t values[kFieldCount] = {Year, Month, Week, Day, Hour, Min, Sec, Nsec, wire_adjust};
  uint64_t n = 0;
  for (int64_t v : values) n += v != 0;
  std::string payload;
  msgpack::Encoder enc(payload);
  enc.WriteUint(n);
  for (int f = 0; f < kFieldCount; ++f) {
    int64_t v = values[f];
    if (v == 0) continue;
    enc.WriteUint(static_cast<uint64_t>(f));
    if (v > 0) {
      enc.WriteUint(static_cast<uint64_t>(v));
    } else {
      enc.WriteInt(v);
    }
  }
  return payload;
}

Status Interval::UnmarshalMsgpack(std::string_view payload) {
  msgpack::Decoder dec(payload);
  auto wrap = [](const Error& e) { return Error::Wrap("msgpack: can't decode interval", e); };
  Result<uint64_t> n = dec.ReadUint();
  if (!n.ok()) return wrap(n.error());
  Interval iv;
  // A payload without field 8 stands for wire 0, which is OverflowAdjust, not the member default
  // ClampAdjust.
  iv.Adjust = OverflowAdjust;
  // Every pair takes at least two bytes, so a hostile count runs out of
  // input long before it costs anything.
  for (uint64_t i = 0; i < *n; ++i) {
    Result<uint64_t> field = dec.ReadUint();
    if (!field.ok()) return wrap(field.error());
    Result<int64_t> value = dec.ReadInt();
    if (!value.ok()) return wrap(value.error());
    // A field number that appears twice is not refused; the later value overwrites the earlier
    // one.
    if (*field < kAdjustField) {
      *Counter(iv, static_cast<int>(*field)) = *value;
    } else if (*field == kAdjustField) {
      switch (*value) {
        case 0: iv.Adjust = OverflowAdjust; break;
        case 1: iv.Adjust = ClampAdjust; break;
        case 2: iv.Adjust = MonthEndAdjust; break;
        default: return Invalid(fmt::format("unsupported Adjust: {}", *value));
      }
    } else {
      return Invalid(fmt::format("unsupported interval field type: {}", *field));
    }
  }
  // Bytes left after the n pairs are refused, so a payload whose count is too small fails instead
  // of being read in part.
  if (!dec.AtEnd()) {
    return Invalid(fmt::format("msgpack: can't decode interval: {} bytes after the last field",
                               dec.remaining()));
  }
  *this = iv;
  return OkStatus();
}

bool operator==(const Interval& a, const Interval& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Week == b.Week && a.Day == b.Day &&
         a.Hour == b.Hour && a.Min == b.Min && a.Sec == b.Sec && a.Nsec == b.Nsec &&
         a.Adjust == b.Adjust;
}

std::string Interval::ToString() const {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", Year, Month, Week, Day, Hour, Min, Sec, Nsec,
                     static_cast<int>(Adjust));
}

bool Interval::Equals(const msgpack::ExtValue& other) const {
  // Any other ExtValue type compares unequal.
  auto* iv = dynamic_cast<const Interval*>(&other);
  return iv != nullptr && *this == *iv;
}

Result<std::shared_ptr<const msgpack::ExtValue>> DecodeIntervalPayload(std::string_view payload) {
  Interval iv;
  GXR_RETURN_IF_ERROR(iv.UnmarshalMsgpack(payload));
  return std::shared_ptr<const msgpack::ExtValue>(std::make_shared<const Interval>(iv));
}

}  // namespace gxr::korvel::datetime
