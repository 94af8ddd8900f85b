#include "src/internal/api_server/api_server.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "src/internal/api_server/internal/http_server.h"

namespace gxr::api_server {

APIServer::APIServer() : mux_(std::make_shared<const Mux>()) {}

APIServer::~APIServer() {
  Stop();
  std::lock_guard life(lifecycle_mu_);
  retired_.clear();  // waits for the requests still running
}

void APIServer::ReapRetired() {
  std::erase_if(retired_, [](const std::unique_ptr<internal::HttpServer>& s) { return s->Idle(); });
}

void APIServer::AddRoute(std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  // Copy on write: requests in flight keep the table they started with.
  auto next = std::make_shared<Mux>(*mux_);
  next->Handle(std::move(pattern), std::move(handler));
  mux_ = std::move(next);
}

void APIServer::ClearRoutes() {
  std::lock_guard lock(mu_);
  mux_ = std::make_shared<const Mux>();
}

void APIServer::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  std::shared_ptr<const Mux> mux;
  {
    std::lock_guard lock(mu_);
    mux = mux_;
  }
  mux->Serve(req, res);
}

Status APIServer::Start(std::string_view address) {
  std::lock_guard life(lifecycle_mu_);
  ReapRetired();
  Limits limits;
  {
    std::lock_guard lock(mu_);
    if (started_) return OkStatus();
    limits = limits_;
  }
  auto server = std::make_unique<internal::HttpServer>(
      [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); }, limits);
  GXR_RETURN_IF_ERROR(server->Listen(address));
  // The bound port is logged: with port 0 in the address the kernel picks
  // it, and whoever started the program reads it here.
  if (Result<internal::HostPort> hp = internal::ParseAddress(address); hp.ok()) {
    log::L().Info(fmt::format("HTTP API server listening at {}:{}", hp->host, server->port()));
  }
  internal::HttpServer* raw = server.get();
  {
    std::lock_guard lock(mu_);
    started_ = true;
    server_ = std::move(server);
  }
  serve_thread_ = std::jthread([this, raw] {
    Status s = raw->Serve();
    if (s.ok()) {
      log::L().Info("HTTP API server closed");
    } else {
      log::L().Error("HTTP API server error", log::Err(s.error()));
    }
  });
  return OkStatus();
}

void APIServer::Stop() {
  std::lock_guard life(lifecycle_mu_);
  std::unique_ptr<internal::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    server = std::move(server_);
  }
  if (server != nullptr) {
    server->Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
    retired_.push_back(std::move(server));
  }
  ReapRetired();
}

bool APIServer::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int APIServer::port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

void APIServer::SetLimits(const Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

APIServer& S() {
  // Never destroyed: handlers of a running server may still use it while
  // the process exits.
  static APIServer* const server = new APIServer();
  return *server;
}

}  // namespace gxr::api_server
