/*
 * Carries out the synchronous exchanges on a fresh connection, one request and its answer at a
 * time, outside the connection's request machinery. WriteRequest frames a request with id 0 and no
 * stream and flushes it; ReadResponse reads one frame and decodes header and body at once.
 * Identify and Authenticate are built on this pair.
 */
#include "connector/internal/handshake.h"

#include <array>
#include <string>

#include "connector/errors.h"
#include "connector/frame.h"
#include "connector/requests.h"

namespace gxr::korvel::internal {

// No schema exists yet, so the body is encoded without a resolver; each failing stage is wrapped
// with its name.
Status WriteRequest(Conn& conn, const Request& req) {
  std::string buf;
  msgpack::Encoder enc(buf);
  Status st = PackFrame(buf, enc, /*request_id=*/0, req.Code(), /*stream_id=*/0,
                        [&](msgpack::Encoder& e) { return req.Body(nullptr, e); });
  if (!st.ok()) return gxr::Error::Wrap("pack error", st.error());
  auto w = conn.Write(buf);
  if (!w.ok()) return gxr::Error::Wrap("write error", w.error());
  // A write that accepts fewer bytes than the frame is reported as an error, not retried.
  if (*w != buf.size()) return gxr::Error::Wrap("write error", gxr::Error(Code::kInternal, "wrong length written"));
  if (Status f = conn.Flush(); !f.ok()) return gxr::Error::Wrap("flush error", f.error());
  return OkStatus();
}

Result<std::shared_ptr<Response>> ReadResponse(Conn& conn) {
  std::array<char, kFramePrefixSize> scratch{};
  auto frame = read(conn, scratch);
  if (!frame.ok()) return gxr::Error::Wrap("read error", frame.error());
  auto resp = std::make_shared<Response>(std::move(*frame));
  msgpack::Decoder dec(std::string_view{});
  if (Status st = resp->decodeHeader(dec); !st.ok()) {
    return gxr::Error::Wrap("decode response header error", st.error());
  }
  if (Status st = resp->decodeBody(); !st.ok()) {
    // A server error answer is returned unwrapped so that callers such as Identify can inspect its
    // code.
    if (st.error().As<korvel::Error>() != nullptr) return st.error();
    return gxr::Error::Wrap("decode response body error", st.error());
  }
  return resp;
}

Result<ProtocolInfo> Identify(Conn& conn) {
  GXR_RETURN_IF_ERROR(WriteRequest(conn, NewIdRequest(ClientProtocolInfo())));
  auto resp = ReadResponse(conn);
  if (!resp.ok()) {
    const korvel::Error* se = resp.error().As<korvel::Error>();
    // A server that does not know the identification request gets an empty ProtocolInfo instead of
    // a failure.
    if (se != nullptr && se->code == kErrUnknownRequestType) return ProtocolInfo{};
    return resp.error();
  }
  if ((*resp)->protocol_info) return *(*resp)->protocol_info;
  if ((*resp)->data.empty()) return gxr::Error(Code::kInternal, "unexpected response: no data");
  return gxr::Error(Code::kInternal, "unexpected response: wrong data");
}

Status Authenticate(Conn& conn, std::string_view salt, Auth method, const DialOpts& opts) {
  switch (method) {
    case Auth::kChapSha1: {
      auto req = NewChapSha1AuthRequest(opts.User, salt, opts.Password);
      if (!req.ok()) return req.error();
      GXR_RETURN_IF_ERROR(WriteRequest(conn, *req));
      break;
    }
    case Auth::kPapSha256:
      // The password travels in clear inside the request: only over TLS.
      if (opts.Transport != "ssl") {
        return gxr::Error(Code::kFailedPrecondition, "forbidden to use " + ToString(method) +
                                                         " unless SSL is enabled for the connection");
      }
      GXR_RETURN_IF_ERROR(WriteRequest(conn, NewPapSha256AuthRequest(opts.User, opts.Password)));
      break;
    default:
      return gxr::Error(Code::kInvalidArgument, "unsupported method " + ToString(method));
  }
  // Only success matters: a rejection arrives as the server's error from ReadResponse, and the
  // answer's content is dropped.
  auto resp = ReadResponse(conn);
  if (!resp.ok()) return resp.error();
  return OkStatus();
}

}  // namespace gxr::korvel::internal
