#pragma once
// The configuration fields, one table per record. Internal to package config.
//
// Each row binds a record field to everything the loader does with it:
//   key      the settings key (lower case, as the file and the environment
//            name it);
//   name     the field's name in validation errors ("GrpcServer");
//   default  the text set on the key in the running program's section
//            (none: the key is not set, and only the file, the environment
//            or a flag can give it);
//   parse    decodes the key's node into the field, with weak scalar
//            conversion, collecting errors;
//   check    the field's validation rule (none: no rule).
// Rows are in the record's field order, which is also the order of decoding
// and validation errors.
//
// Adding a setting: a member in config.h and a row in its record's table in
// fields.cc; the defaults, decoding, environment overrides and validation
// follow from the row.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/internal/config/config.h"
#include "src/internal/config/tree.h"

namespace gxr::config::internal {

class Decoder;
class Checker;

// Where a field is, for error texts: its path of record and field names
// ("Config.Gateway.GrpcServer") and its dotted settings key
// ("gateway.grpc_server").
struct Where {
  std::string path;
  std::string key;
};

template <class Rec>
struct Field {
  std::string_view key;
  std::string_view name;
  std::optional<std::string_view> default_text;
  // `node` is null when the settings lack the key; `path` is the key's
  // dotted path for error texts.
  std::function<void(Decoder& d, const Node* node, const std::string& path, Rec& out)> parse;
  // Null: no rule.
  std::function<void(Checker& c, const Where& at, std::string_view name, const Rec& rec)> check;
};

// The tables of the records and sub-records.
template <class Rec>
const std::vector<Field<Rec>>& Fields();

// Sets the defaults of one section ("gateway" with the Gateway table,
// "destination" with the Destination one) on their dotted keys in `root`.
void SetDefaults(Node& root, const std::string& section);

// Decodes the `gateway`, `destination`, `rebootstrap` and `force` keys of
// `root` into `out` with weak scalar conversion. Keys no field names are
// ignored, and their dotted paths ("gateway.http_sever",
// "gateway.ssl_opts[0].ca_fil") are added to `unknown` in key order. The
// error lists every failure.
Status Decode(const Node& root, Config& out, std::vector<std::string>& unknown);

// Validates every present section, and requires the running program's one;
// the files its own section names (ssl_opts) must be readable and hold what
// the dial reads from them (PEM certificates, a PEM key, PEM CA
// certificates). The error lists each failing field on its own line.
Status Check(const Config& config);

}  // namespace gxr::config::internal
