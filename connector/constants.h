#pragma once
// The numbers of the BXP protocol in one place: frame layout, header and
// body keys, request/reply codes and replicated row types, protocol
// versions, features and authentication methods, and the greeting layout.
// Every other part of the connector and the replication client uses these
// names instead of literals.
//
// Thread-safety: constants and pure functions only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gxr::korvel {

// ---- Frame ----------------------------------------------------------------
// 0xce, a 4-byte big-endian length L, then L bytes: header map and body map.
inline constexpr uint8_t kFrameMarker = 0xce;
inline constexpr size_t kFramePrefixSize = 5;
// Largest L accepted from a peer. A larger claim is treated as a broken
// stream rather than an allocation request.
inline constexpr uint32_t kMaxFrameLength = 1u << 30;

// ---- Header keys ------------------------------------------------------------
inline constexpr uint8_t kKeyCode = 0x00;       // request code, reply code or row type
inline constexpr uint8_t kKeySync = 0x01;       // request id answered by a reply
inline constexpr uint8_t kKeyReplicaId = 0x02;  // also a body key of raft rows
inline constexpr uint8_t kKeyLsn = 0x03;        // also a body key of raft rows
inline constexpr uint8_t kKeyTimestamp = 0x04;  // float64
inline constexpr uint8_t kKeySchemaVersion = 0x05;
inline constexpr uint8_t kKeyGroupId = 0x07;
inline constexpr uint8_t kKeyTsn = 0x08;
inline constexpr uint8_t kKeyFlags = 0x09;
inline constexpr uint8_t kKeyStreamId = 0x0a;

// Bits of header key 0x09.
inline constexpr uint64_t kFlagCommit = 0x01;
inline constexpr uint64_t kFlagWaitSync = 0x02;
inline constexpr uint64_t kFlagWaitAck = 0x04;

// ---- Request body keys ----------------------------------------------------
inline constexpr uint8_t kKeyVersion = 0x06;  // fetch snapshot: 0 as uint32 (0xce form)
inline constexpr uint8_t kKeySpaceId = 0x10;  // BXP_SPACE_ID
inline constexpr uint8_t kKeyIndexId = 0x11;
inline constexpr uint8_t kKeyLimit = 0x12;
inline constexpr uint8_t kKeyOffset = 0x13;
inline constexpr uint8_t kKeyIterator = 0x14;
inline constexpr uint8_t kKeyIndexBase = 0x15;
inline constexpr uint8_t kKeyFetchPosition = 0x1f;
inline constexpr uint8_t kKeyKey = 0x20;    // BXP_KEY
inline constexpr uint8_t kKeyTuple = 0x21;  // BXP_TUPLE: tuple, update ops, call/eval args, auth
inline constexpr uint8_t kKeyFunctionName = 0x22;
inline constexpr uint8_t kKeyUserName = 0x23;
inline constexpr uint8_t kKeyInstanceUuid = 0x24;
inline constexpr uint8_t kKeyReplicasetUuid = 0x25;
inline constexpr uint8_t kKeyVclock = 0x26;
inline constexpr uint8_t kKeyExpression = 0x27;
inline constexpr uint8_t kKeyOps = 0x28;  // BXP_OPS
inline constexpr uint8_t kKeyOldTuple = 0x2c;
inline constexpr uint8_t kKeyNewTuple = 0x2d;
inline constexpr uint8_t kKeyAfterPosition = 0x2e;
inline constexpr uint8_t kKeyAfterTuple = 0x2f;
inline constexpr uint8_t kKeySqlText = 0x40;
inline constexpr uint8_t kKeySqlBind = 0x41;
inline constexpr uint8_t kKeyReplicaAnon = 0x50;
inline constexpr uint8_t kKeyTerm = 0x53;
inline constexpr uint8_t kKeyProtocolVersion = 0x54;  // ID request and answer
inline constexpr uint8_t kKeyFeatures = 0x55;         // ID request and answer
inline constexpr uint8_t kKeyEventKey = 0x57;         // watch, unwatch, events
inline constexpr uint8_t kKeyEventData = 0x58;        // events

// ---- Reply body keys --------------------------------------------------------
inline constexpr uint8_t kKeyData = 0x30;
inline constexpr uint8_t kKeyErrorMessage = 0x31;
inline constexpr uint8_t kKeyMetadata = 0x32;
inline constexpr uint8_t kKeyBindCount = 0x34;
inline constexpr uint8_t kKeyPosition = 0x35;
inline constexpr uint8_t kKeySqlInfo = 0x42;
inline constexpr uint8_t kKeyStatementId = 0x43;
inline constexpr uint8_t kKeyErrorStack = 0x52;
inline constexpr uint8_t kKeyAuthType = 0x5b;

// ---- Request codes (header key 0x00) ---------------------------------------
inline constexpr int32_t kCodeSelect = 1;
inline constexpr int32_t kCodeInsert = 2;
inline constexpr int32_t kCodeReplace = 3;
inline constexpr int32_t kCodeUpdate = 4;
inline constexpr int32_t kCodeDelete = 5;
inline constexpr int32_t kCodeCall16 = 6;  // old calling convention
inline constexpr int32_t kCodeAuth = 7;
inline constexpr int32_t kCodeEval = 8;
inline constexpr int32_t kCodeUpsert = 9;
inline constexpr int32_t kCodeCall17 = 10;  // new calling convention
inline constexpr int32_t kCodeExecute = 11;
inline constexpr int32_t kCodePrepare = 13;
inline constexpr int32_t kCodePing = 64;
inline constexpr int32_t kCodeJoin = 65;
inline constexpr int32_t kCodeSubscribe = 66;
inline constexpr int32_t kCodeFetchSnapshot = 69;
inline constexpr int32_t kCodeId = 73;
inline constexpr int32_t kCodeWatch = 74;
inline constexpr int32_t kCodeUnwatch = 75;

// ---- Reply codes and replicated row types (header key 0x00) ---------------
inline constexpr uint32_t kCodeOk = 0;  // BXP_OK
// Replicated rows reuse the request codes 2, 3, 4, 5, 9 (insert, replace,
// update, delete, upsert).
inline constexpr uint32_t kCodeNop = 12;
inline constexpr uint32_t kCodeRaftPromote = 31;
inline constexpr uint32_t kCodeRaftDemote = 32;
inline constexpr uint32_t kCodeRaftConfirm = 40;
inline constexpr uint32_t kCodeRaftRollback = 41;
inline constexpr uint32_t kCodeEvent = 76;   // a watched key changed
inline constexpr uint32_t kCodePush = 0x80;  // intermediate reply
// An error reply: kCodeErrorBit | server error number.
inline constexpr uint32_t kCodeErrorBit = 0x8000;

// Server error number of an unknown request code (an ID request sent to a
// server that predates it).
inline constexpr uint32_t kErrUnknownRequestType = 48;

// "BXP_OK", "BXP_INSERT", "BXP_REPLACE", "BXP_UPDATE", "BXP_DELETE",
// "BXP_UPSERT", "BXP_RAFT_PROMOTE", "BXP_RAFT_DEMOTE", "BXP_RAFT_CONFIRM",
// "BXP_RAFT_ROLLBACK" for the codes that have such a name; empty otherwise.
std::string_view RowTypeName(uint32_t code);

// ---- Protocol negotiation -----------------------------------------------------
using ProtocolVersion = uint64_t;
// The version this client announces.
inline constexpr ProtocolVersion kProtocolVersion = 4;

// A feature number; values outside the named ones are kept as they are.
enum class ProtocolFeature : uint64_t {
  kStreams = 0,
  kTransactions = 1,
  kErrorExtension = 2,
  kWatchers = 3,
  kPagination = 4,
};
// "StreamsFeature", "TransactionsFeature", "ErrorExtensionFeature",
// "WatchersFeature", "PaginationFeature"; any other n: "Unknown feature (code n)".
std::string ToString(ProtocolFeature feature);

// Authentication method. The names are also the wire names.
enum class Auth : int {
  kAuto = 0,
  kChapSha1 = 1,
  kPapSha256 = 2,
};
// "auto", "chap-sha1", "pap-sha256"; any other n: "unknown auth type (code n)".
std::string ToString(Auth auth);

// What a side offers (the client's constant, the server's ID answer) or what
// a caller requires. A plain value: copying copies the feature list.
struct ProtocolInfo {
  Auth auth = Auth::kAuto;
  ProtocolVersion version = 0;
  std::vector<ProtocolFeature> features;

  bool operator==(const ProtocolInfo&) const = default;
};

// The client's offer: {auto, 4, [0, 1, 2, 3, 4]} in this order.
ProtocolInfo ClientProtocolInfo();

// ---- Greeting -------------------------------------------------------------------
// The server sends exactly 128 bytes before any frame.
inline constexpr size_t kGreetingSize = 128;
inline constexpr size_t kGreetingVersionOffset = 0;
inline constexpr size_t kGreetingVersionSize = 64;  // kept verbatim, nothing trimmed
inline constexpr size_t kGreetingSaltOffset = 64;
inline constexpr size_t kGreetingSaltSize = 44;  // Base64, standard alphabet, padded
// chap-sha1 uses the first 20 bytes of the decoded salt.
inline constexpr size_t kScrambleSaltSize = 20;

}  // namespace gxr::korvel
