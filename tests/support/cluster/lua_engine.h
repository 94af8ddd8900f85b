#pragma once
// LuaEngine: one embedded LuaJIT state that runs server-side code over the
// in-memory model of the database (spaces, indexes, transactions, box.info,
// the modules the programs require, and for routers the sharding router).
//
// Values cross the boundary as MessagePack, decoded and encoded here with
// msgpack-cxx the way the database does it: integers keep their full
// signed and unsigned 64-bit range (64-bit cdata where a Lua number cannot
// hold them); a float arrives as a plain Lua number; an integral Lua number
// goes back as an integer, a 64-bit cdata as an integer, a `double` cdata
// (ffi.cast('double', v)) as a float64 and a `float` cdata as a float32;
// decimal (ext 1) and UUID (ext 2) values pass through unchanged; nil
// arrives as box.NULL; a table goes back as an array or a map by its
// __serialize mark or, unmarked, by how dense its integer keys are.
//
// Tuples written through the server's C functions (ffi.C.box_replace and
// the others) keep the bytes of each field and are written out with them.
//
// The state runs interpreted (its JIT compiler is off), so an answer
// depends on the request and the stored data only.
//
// Ownership and threads: not thread-safe. The owner (Node) serialises every
// call; each node has its own engine.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace gxr::testsupport {

// How an evaluation ended.
struct Outcome {
  bool ok = false;
  std::string data;             // ok: msgpack array of every returned value
  uint32_t code = 0;            // error: the database error code
  std::string message;          // error: the error's text
  // error: "ClientError" for error objects, else "LuaError(<type>)" with the
  // Lua type of the raised value (its wire code is 32).
  std::string error_type;
  bool committed = false;       // at least one transaction committed
  bool txn_open_at_end = false;  // the code returned with a transaction open
};

// Runs `function name` on another node for the router: arguments and
// results are msgpack arrays.
using StorageCall = std::function<Outcome(int storage, std::string_view function, std::string_view args)>;

class LuaEngine {
 public:
  LuaEngine();
  ~LuaEngine();
  LuaEngine(const LuaEngine&) = delete;
  LuaEngine& operator=(const LuaEngine&) = delete;

  // Sets a field of the node settings seen by the model (version, uuids,
  // read_only, roles, topology, storages, buckets, ...): `value` is one
  // encoded msgpack value. box.info and box.cfg follow at once.
  void SetSetting(std::string_view key, std::string_view value);

  // Compiles `code` as the chunk "eval" and runs it with the elements of the
  // msgpack array `args` as its arguments (`...`). A transaction still open
  // when the code returns is rolled back and reported as the database does
  // ("Transaction is active at return from function"); one open when the
  // code fails is rolled back.
  Outcome Eval(std::string_view code, std::string_view args);
  // Calls the global function with the dotted `name` (e.g. "box.info").
  Outcome Call(std::string_view name, std::string_view args);

  // msgpack map {space name: [tuples in primary-key order]} of every space.
  std::string Dump();
  // Each space's tuples as JSON-like text, "[[1,\"a\"],[2,\"b\"]]"; "" for
  // a space that does not exist.
  std::string DumpText(std::string_view space);
  // Lines written through require('log'), as "<level>: <text>".
  std::vector<std::string> LogLines();

  void SetStorageCall(StorageCall call) { storage_call_ = std::move(call); }

 private:
  Outcome Run(int nargs_on_stack, int base);
  static int CallStorageThunk(lua_State* L);

  lua_State* L_ = nullptr;
  int model_ref_ = -2;  // registry reference of the model's private table
  StorageCall storage_call_;
};

}  // namespace gxr::testsupport
