#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chat/matrix.hpp"

namespace tolvo {
namespace {

using namespace std::chrono_literals;

// Answers every request with one canned response and keeps the requests.
class CannedHomeserver : public platform::HttpClient {
 public:
  explicit CannedHomeserver(std::string body) : body_(std::move(body)) {}
  platform::Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    requests.push_back(req);
    platform::HttpResponse resp;
    resp.status = 200;
    resp.body = body_;
    return resp;
  }
  std::vector<platform::HttpRequest> requests;

 private:
  std::string body_;
};

// The commands' client has no limit of its own, so a request that names
// none could hang for ever.
TEST(MatrixMessagingTest, EveryRequestCarriesItsOwnLimit) {
  auto hs = std::make_shared<CannedHomeserver>(
      R"({"event_id":"$e","chunk":[],"joined_rooms":["!a:x"],"name":"A"})");
  MatrixSyncClient client("http://127.0.0.1:1", "t", hs);
  ASSERT_TRUE(matrixSendText(client, "!a:x", "hi", "1"));
  ASSERT_TRUE(matrixReadMessages(client, "!a:x", 5));
  ASSERT_TRUE(matrixJoinedRooms(client));
  EXPECT_EQ(matrixRoomName(client, "!a:x"), "A");
  ASSERT_EQ(hs->requests.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hs->requests[i].timeout, 15s) << i;
  EXPECT_EQ(hs->requests[3].timeout, 10s);
}

}  // namespace
}  // namespace tolvo
