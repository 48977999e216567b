// A minimal Matrix Client-Server v3 client and the long-poll loop both
// services use to follow chat rooms: it joins every room the account is
// invited to and hands each plain-text message someone else writes in a
// watched room to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/mutex.hpp"

namespace tolvo {

struct MatrixRoomEvent {
  std::string type;
  std::string sender;
  std::string content;  // raw JSON, decoded only for messages
};

struct MatrixSyncResponse {
  std::string nextBatch;
  std::map<std::string, std::vector<MatrixRoomEvent>> join;  // room ID → timeline events
  std::vector<std::string> invite;                           // invited room IDs
};

// Decodes a sync answer; a malformed one is an error.
platform::Result<MatrixSyncResponse> parseMatrixSyncResponse(std::string_view body);

// Percent-encodes a room ID or alias as one path segment.
std::string matrixPathEscape(std::string_view segment);

class MatrixSyncClient {
 public:
  // Every request through the client's own HTTP client is limited to 30 s.
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // `http` defaults to a client of our own with the 30-second limit.
  MatrixSyncClient(std::string homeserver, std::string token,
                   std::shared_ptr<platform::HttpClient> http = nullptr);

  const std::string& homeserver() const { return homeserver_; }

  // One request whose answer is handed back as received, whatever its status,
  // for callers that judge it themselves. `timeout` replaces the client's own
  // limit for this request; query and body as for doRequest.
  platform::Result<platform::HttpResponse> exchange(
      const std::string& method, const std::string& path,
      const std::map<std::string, std::string>& query = {},
      const std::optional<std::string>& body = std::nullopt,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt, std::stop_token cancel = {});

  // One request: the answer's body for a status below 300, else
  // "Matrix <method> <path>: HTTP <status>: <trimmed body>". Query
  // parameters are form-encoded, sorted by name. `cancel` aborts a request
  // in flight (the loop uses it so a stop does not wait out a long poll).
  platform::Result<std::string> doRequest(const std::string& method, const std::string& path,
                                          const std::map<std::string, std::string>& query = {},
                                          const std::optional<std::string>& body = std::nullopt,
                                          std::stop_token cancel = {});

  platform::Result<MatrixSyncResponse> sync(std::stop_token cancel, const std::string& since);
  platform::Status joinRoom(const std::string& roomIdOrAlias);
  platform::Result<std::string> whoami();

 private:
  std::string homeserver_;
  std::string token_;
  std::shared_ptr<platform::HttpClient> http_;
};

std::unique_ptr<MatrixSyncClient> newMatrixSyncClient(std::string homeserver, std::string token);

class MatrixSyncer {
 public:
  using MessageFn = std::function<void(const std::string& room, const std::string& sender,
                                       const std::string& body)>;
  // Receives one finished progress line, without a line break.
  using LogFn = std::function<void(const std::string& line)>;

  MatrixSyncer(std::unique_ptr<MatrixSyncClient> client, std::string mxid, bool watchAll,
               MessageFn onMessage);

  // An empty list lets everyone through. Before Run only.
  void setAllowedSenders(const std::vector<std::string>& senders);
  // Safe from any thread, also while Run runs; an empty ID is ignored.
  void addRoom(const std::string& roomID);
  bool shouldProcess(const std::string& roomID);
  bool senderAllowed(const std::string& userID) const;

  // Follows the account until `stop` is requested (then returns success) or
  // its start fails ("whoami: ..." or "initial sync: ..."). Errors inside
  // the loop are logged and retried after retryDelay. onMessage and logf are
  // called from this thread only.
  platform::Status run(std::stop_token stop);

  // Progress printer; prints nothing unless replaced. Before Run only.
  LogFn logf = [](const std::string&) {};
  // Fixed wait after a failed sync; replaceable for tests.
  std::chrono::milliseconds retryDelay{5000};

  MatrixSyncClient& client() { return *client_; }
  const std::string& mxid() const { return mxid_; }

 private:
  void acceptInvites(const std::vector<std::string>& rooms, const char* what);
  void deliver(const MatrixSyncResponse& answer);

  std::unique_ptr<MatrixSyncClient> client_;
  std::string mxid_;
  const bool watchAll_;
  platform::Mutex mu_;
  std::set<std::string> rooms_ GUARDED_BY(mu_);
  std::set<std::string> allowedSenders_;
  MessageFn onMessage_;
};

std::unique_ptr<MatrixSyncer> newMatrixSyncer(std::unique_ptr<MatrixSyncClient> client,
                                              std::string mxid, bool watchAll,
                                              MatrixSyncer::MessageFn onMessage);

}  // namespace tolvo
