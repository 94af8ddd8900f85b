/*
 * Builds Space values and fills their field maps from a live instance. NewSpace sets the name and
 * id, then runs each option on the space in turn. FetchFields returns an option that evaluates
 * kSpaceFormatCode with the space name as its argument. It takes the first row of the answer as
 * the format and decodes each entry through DecodeField into a map keyed by field name.
 */
#include "src/pkg/klpusher/schema/space.h"

#include <utility>

#include "msgpack/value.h"

namespace gxr::klpusher::schema {

// Looks the space up by the name given as the one argument and returns its
// format. A missing space raises the server's "no such space" error.
const char* const kSpaceFormatCode =
    "local name = ...\n"
    "local space = box.space[name]\n"
    "if space == nil then\n"
    "    box.error(box.error.NO_SUCH_SPACE, name)\n"
    "end\n"
    "return space:format()\n";

namespace {

// All decoding failures are reported with kInvalidArgument.
Error FormatError(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

Result<Field> DecodeField(const msgpack::Value& entry, int64_t index) {
  if (!entry.IsMap()) {
    return FormatError("can't convert schema format to map map[any]any");
  }
  const msgpack::Value* name = entry.Find("name");
  if (name == nullptr || !name->IsStr()) return FormatError("can't get 'name' from field");
  const msgpack::Value* type = entry.Find("type");
  if (type == nullptr || !type->IsStr()) return FormatError("can't get 'type' from field");
  // Defaults to true, so an entry without is_nullable, or with a nil one, is nullable.
  bool nullable = true;
  if (const msgpack::Value* v = entry.Find("is_nullable"); v != nullptr && !v->IsNil()) {
    if (!v->IsBool()) return FormatError("can't convert is_nullable to bool");
    nullable = v->GetBool();
  }
  // Index is the entry's position in the format; for example, the third entry gets 2.
  return Field{name->GetString(), type->GetString(), nullable, index};
}

}  // namespace

Result<Space> NewSpace(std::string name, uint32_t id, const std::vector<Option>& options) {
  Space space;
  space.Name = std::move(name);
  space.Id = id;
  for (const Option& option : options) {
    // The first failing option ends construction, and the partly built space is dropped.
    GXR_RETURN_IF_ERROR(option(space));
  }
  return space;
}

Option FetchFields(std::shared_ptr<korvel::Connector> conn) {
  return [conn = std::move(conn)](Space& space) -> Status {
    if (!conn) return Error(Code::kFailedPrecondition, "conn.Eval(): no connection");
    auto resp = conn->Eval(kSpaceFormatCode, korvel::Payload({msgpack::Value(space.Name)}));
    if (!resp.ok()) return Error::Wrap("conn.Eval()", resp.error());
    std::vector<msgpack::Value::Array> rows = (*resp)->Tuples();
    // An answer without rows has no format to read; it is not an empty one.
    if (rows.empty()) return Error(Code::kDataLoss, "conn.Eval(): empty response");
    std::map<std::string, Field> fields;
    // Only the first row is read as the format; any further rows are ignored.
    const msgpack::Value::Array& format = rows.front();
    for (size_t i = 0; i < format.size(); ++i) {
      GXR_ASSIGN_OR_RETURN(Field field, DecodeField(format[i], static_cast<int64_t>(i)));
      std::string key = field.Name;
      // insert_or_assign lets a duplicate name keep the later entry, with that entry's later
      // Index.
      fields.insert_or_assign(std::move(key), std::move(field));
    }
    // Fields is assigned only after every entry has decoded, so a failure leaves the space's
    // previous Fields as they were.
    space.Fields = std::move(fields);
    return OkStatus();
  };
}

}  // namespace gxr::klpusher::schema
