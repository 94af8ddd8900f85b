// Cost of the connector's wire layer on the programs' hot paths:
//
//   BM_DecodeSelect1000Rows: decoding the answer to a select of 1000 rows of
//     10 mixed fields into values of any type (header + untyped body).
//   BM_DecodeSelect1000RowsTyped: the same answer decoded straight into a
//     record per row through the typed body decoding.
//   BM_EncodeEval100Args: framing an eval request with 100 mixed arguments.
//
// Counters: time per row (printed with an SI prefix: "452ns"), and bytes and
// allocations per row / per request, counted by the replaced global operator
// new below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "connector/extensions.h"
#include "connector/frame.h"
#include "connector/requests.h"
#include "connector/response.h"
#include "bench/alloc_count.h"
#include "msgpack/encoder.h"


namespace gxr::korvel {
namespace {

constexpr int kRows = 1000;
constexpr int kArgs = 100;

// One frame (without the 5-byte prefix) answering a select: header
// {0: 0, 1: 7, 5: 80} and body {0x30: [1000 rows of 10 fields]}.
std::string SelectAnswer() {
  std::string buf;
  msgpack::Encoder enc(buf);
  enc.WriteMapHeader(3);
  enc.WriteUint(kKeyCode);
  enc.WriteUint(0);
  enc.WriteUint(kKeySync);
  enc.WriteUint(7);
  enc.WriteUint(kKeySchemaVersion);
  enc.WriteUint(80);
  enc.WriteMapHeader(1);
  enc.WriteUint(kKeyData);
  enc.WriteArrayHeader(kRows);
  for (int i = 0; i < kRows; ++i) {
    enc.WriteArrayHeader(10);
    enc.WriteUint(static_cast<uint64_t>(i) * 1000003);  // id
    enc.WriteStr("user-" + std::to_string(i));          // short text
    enc.WriteInt(-i);                                   // negative number
    enc.WriteFloat64(i * 0.25);                         // double
    enc.WriteBool(i % 2 == 0);                          // flag
    enc.WriteNil();                                     // nullable
    enc.WriteStr(std::string(40, 'a' + i % 26));        // longer text
    enc.WriteUint64(uint64_t{1} << 40 | i);             // wide number
    enc.WriteArrayHeader(2);                            // small array
    enc.WriteUint(i % 100);
    enc.WriteUint(i % 7);
    enc.WriteMapHeader(1);  // small map
    enc.WriteStr("k");
    enc.WriteUint(i % 3);
  }
  return buf;
}

void BM_DecodeSelect1000Rows(benchmark::State& state) {
  RegisterExtensions();
  const std::string frame = SelectAnswer();
  msgpack::Decoder header_decoder(std::string_view{});
  const uint64_t bytes0 = gxr::bench::AllocatedBytes();
  const uint64_t count0 = gxr::bench::Allocations();
  for (auto _ : state) {
    Response resp(frame);
    if (!resp.decodeHeader(header_decoder).ok() || !resp.decodeBody().ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(resp.data.data());
  }
  const double rows = static_cast<double>(state.iterations()) * kRows;
  // The frame copy per iteration is the reader's buffer, counted as well.
  state.counters["bytes_alloc_per_row"] = (gxr::bench::AllocatedBytes() - bytes0) / rows;
  state.counters["allocs_per_row"] = (gxr::bench::Allocations() - count0) / rows;
  state.counters["time_per_row"] =
      benchmark::Counter(rows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeSelect1000Rows);

struct Row {
  uint64_t id = 0;
  std::string name;
  int64_t delta = 0;
  double score = 0;
  bool flag = false;
  bool nullable_set = false;
  std::string text;
  uint64_t wide = 0;
  uint64_t pair[2] = {0, 0};
  uint64_t k = 0;
};

Status DecodeRow(msgpack::Decoder& dec, Row& row) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  if (n != 10) return gxr::Error(Code::kInvalidArgument, "bad row");
  GXR_ASSIGN_OR_RETURN(row.id, dec.ReadUint());
  GXR_ASSIGN_OR_RETURN(row.name, dec.ReadStr());
  GXR_ASSIGN_OR_RETURN(row.delta, dec.ReadInt());
  GXR_ASSIGN_OR_RETURN(row.score, dec.ReadDouble());
  GXR_ASSIGN_OR_RETURN(row.flag, dec.ReadBool());
  row.nullable_set = !dec.TryReadNil();
  if (row.nullable_set) GXR_RETURN_IF_ERROR(dec.Skip());
  GXR_ASSIGN_OR_RETURN(row.text, dec.ReadStr());
  GXR_ASSIGN_OR_RETURN(row.wide, dec.ReadUint());
  GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadArrayHeader());
  for (uint32_t j = 0; j < m; ++j) {
    GXR_ASSIGN_OR_RETURN(uint64_t v, dec.ReadUint());
    if (j < 2) row.pair[j] = v;
  }
  GXR_ASSIGN_OR_RETURN(uint32_t entries, dec.ReadMapHeader());
  for (uint32_t j = 0; j < entries; ++j) {
    GXR_RETURN_IF_ERROR(dec.Skip());
    GXR_ASSIGN_OR_RETURN(row.k, dec.ReadUint());
  }
  return OkStatus();
}

void BM_DecodeSelect1000RowsTyped(benchmark::State& state) {
  RegisterExtensions();
  const std::string frame = SelectAnswer();
  msgpack::Decoder header_decoder(std::string_view{});
  std::vector<Row> rows;
  const uint64_t bytes0 = gxr::bench::AllocatedBytes();
  const uint64_t count0 = gxr::bench::Allocations();
  for (auto _ : state) {
    Response resp(frame);
    rows.clear();
    Status st = resp.decodeHeader(header_decoder);
    if (st.ok()) {
      st = resp.decodeBodyTyped([&](msgpack::Decoder& dec) -> Status {
        GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
        rows.resize(n);
        for (uint32_t i = 0; i < n; ++i) GXR_RETURN_IF_ERROR(DecodeRow(dec, rows[i]));
        return OkStatus();
      });
    }
    if (!st.ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  const double n = static_cast<double>(state.iterations()) * kRows;
  state.counters["bytes_alloc_per_row"] = (gxr::bench::AllocatedBytes() - bytes0) / n;
  state.counters["allocs_per_row"] = (gxr::bench::Allocations() - count0) / n;
  state.counters["time_per_row"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeSelect1000RowsTyped);

void BM_EncodeEval100Args(benchmark::State& state) {
  RegisterExtensions();
  msgpack::Value::Array args;
  for (int i = 0; i < kArgs; ++i) {
    switch (i % 5) {
      case 0:
        args.emplace_back(i);
        break;
      case 1:
        args.emplace_back("argument-" + std::to_string(i));
        break;
      case 2:
        args.emplace_back(msgpack::Value::Uint64(uint64_t{1} << 40 | i));
        break;
      case 3:
        args.emplace_back(i * 1.5);
        break;
      default:
        args.emplace_back(msgpack::Value::Array{i, true, nullptr});
        break;
    }
  }
  const EvalRequest req =
      NewEvalRequest("local space, rows = ... return box.space[space]:insert(rows)").Args(args);
  std::string buf;
  msgpack::Encoder enc(buf);
  uint32_t id = 0;
  const uint64_t bytes0 = gxr::bench::AllocatedBytes();
  const uint64_t count0 = gxr::bench::Allocations();
  for (auto _ : state) {
    buf.clear();  // the connection's write buffer keeps its capacity
    if (!pack(buf, enc, ++id, req, 0, nullptr).ok()) {
      state.SkipWithError("pack failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_alloc_per_request"] = (gxr::bench::AllocatedBytes() - bytes0) / n;
  state.counters["allocs_per_request"] = (gxr::bench::Allocations() - count0) / n;
  state.counters["frame_bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_EncodeEval100Args);

}  // namespace
}  // namespace gxr::korvel

BENCHMARK_MAIN();
