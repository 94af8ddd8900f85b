/*
 * Turns the connector's numeric codes into text and builds the client's protocol offer.
 * RowTypeName and the two ToString overloads are independent switch lookups, and
 * ClientProtocolInfo builds a fresh ProtocolInfo on each call.
 */
#include "connector/constants.h"

namespace gxr::korvel {

std::string_view RowTypeName(uint32_t code) {
  switch (code) {
    case kCodeOk:
      return "BXP_OK";
    case kCodeInsert:
      return "BXP_INSERT";
    case kCodeReplace:
      return "BXP_REPLACE";
    case kCodeUpdate:
      return "BXP_UPDATE";
    case kCodeDelete:
      return "BXP_DELETE";
    case kCodeUpsert:
      return "BXP_UPSERT";
    case kCodeRaftPromote:
      return "BXP_RAFT_PROMOTE";
    case kCodeRaftDemote:
      return "BXP_RAFT_DEMOTE";
    case kCodeRaftConfirm:
      return "BXP_RAFT_CONFIRM";
    case kCodeRaftRollback:
      return "BXP_RAFT_ROLLBACK";
    default:
      // Any code without a case yields an empty view, for example kCodeNop (12), kCodeEvent,
      // kCodePush or an error code, so callers can test for empty.
      return {};
  }
}

std::string ToString(ProtocolFeature feature) {
  switch (feature) {
    case ProtocolFeature::kStreams:
      return "StreamsFeature";
    case ProtocolFeature::kTransactions:
      return "TransactionsFeature";
    case ProtocolFeature::kErrorExtension:
      return "ErrorExtensionFeature";
    case ProtocolFeature::kWatchers:
      return "WatchersFeature";
    case ProtocolFeature::kPagination:
      return "PaginationFeature";
  }
  // Reached for any value outside the enumerators, which the enum may hold; feature 7 gives
  // "Unknown feature (code 7)".
  return "Unknown feature (code " + std::to_string(static_cast<uint64_t>(feature)) + ")";
}

std::string ToString(Auth auth) {
  switch (auth) {
    case Auth::kAuto:
      return "auto";
    case Auth::kChapSha1:
      return "chap-sha1";
    case Auth::kPapSha256:
      return "pap-sha256";
  }
  // Same fallback for Auth values outside the enumerators, printed as an int.
  return "unknown auth type (code " + std::to_string(static_cast<int>(auth)) + ")";
}

ProtocolInfo ClientProtocolInfo() {
  // Feature order matters, because the defaulted == compares the vectors element by element.
  return ProtocolInfo{
      Auth::kAuto,
      kProtocolVersion,
      {ProtocolFeature::kStreams, ProtocolFeature::kTransactions, ProtocolFeature::kErrorExtension,
       ProtocolFeature::kWatchers, ProtocolFeature::kPagination}};
}

}  // namespace gxr::korvel
