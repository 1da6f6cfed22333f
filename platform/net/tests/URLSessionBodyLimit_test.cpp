// The per-request limit on the response body: counted as bytes arrive, with or without a
// Content-Length.

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "URLSessionTestSupport.h"
#include "platform/net/URLError.h"

namespace platform::net::testing {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kStreamLength = 64 * 1024 * 1024;

class URLSessionBodyLimit : public URLSessionTest {
 protected:
  void SetUp() override {
    URLSessionTest::SetUp();
    // Downloads go to a folder of this test, so that what is left there can be seen.
    downloads_ = tempRoot().makeDirectory("/downloads");
    ::setenv("TMPDIR", downloads_.c_str(), 1);
    server_ = server();
    // A body without Content-Length, longer than any socket buffer: only a client that stops
    // reading ends it early.
    server_->route("GET", "/stream",
                   [this](const standins::http::Request&, standins::http::Response& r) {
                     r.set_chunked_content_provider("application/octet-stream",
                                                    [this](size_t offset, httplib::DataSink& sink) {
                                                      if (offset >= kStreamLength) {
                                                        sink.done();
                                                        return true;
                                                      }
                                                      const std::string piece(kChunk, 's');
                                                      if (!sink.write(piece.data(), piece.size()))
                                                        return false;
                                                      streamed_ += piece.size();
                                                      return true;
                                                    });
                   });
    server_->start();
    session_ = URLSession::sessionWithConfiguration(direct());
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  URLRequest limited(const std::string& path, std::int64_t limit) {
    URLRequest request(server_->baseURL() + path);
    request.maximumResponseBodyLength = limit;
    return request;
  }

  std::filesystem::path downloads_;
  std::unique_ptr<standins::http::Server> server_;
  std::shared_ptr<URLSession> session_;
  std::atomic<std::size_t> streamed_{0};
};

TEST_F(URLSessionBodyLimit, ABodyWithoutLengthStopsAtTheLimit) {
  Outcome get;
  session_->dataTaskWithRequest(limited("/stream", 100000), get.dataHandler())->resume();
  ASSERT_TRUE(get.wait());
  EXPECT_EQ(get.errorCode(), NSURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(get.data);
  // A client that read on would have had the whole stream before its completion.
  EXPECT_LT(streamed_.load(), kStreamLength) << "the transfer ended at the limit";

  // A download keeps no file.
  Outcome download;
  session_->downloadTaskWithRequest(limited("/stream", 100000), download.downloadHandler())
      ->resume();
  ASSERT_TRUE(download.wait());
  EXPECT_EQ(download.errorCode(), NSURLErrorDataLengthExceedsMaximum);
  EXPECT_TRUE(download.filePath.empty());
  drain(session_);
  EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}

TEST_F(URLSessionBodyLimit, ABodyOfExactlyTheLimitPasses) {
  const std::int64_t size = 64 * 1024;  // "/big"
  for (const auto& [limit, ok] :
       {std::pair<std::int64_t, bool>{size, true}, {size - 1, false}, {-1, true}}) {
    Outcome get;
    session_->dataTaskWithRequest(limited("/big", limit), get.dataHandler())->resume();
    ASSERT_TRUE(get.wait());
    EXPECT_EQ(get.errorCode(),
              ok ? std::int64_t{0} : std::int64_t{NSURLErrorDataLengthExceedsMaximum})
        << limit;
    EXPECT_EQ(get.data ? static_cast<std::int64_t>(get.data->size()) : -1, ok ? size : -1);
  }
  Outcome download;
  session_->downloadTaskWithRequest(limited("/big", size), download.downloadHandler())->resume();
  ASSERT_TRUE(download.wait());
  EXPECT_EQ(download.errorCode(), 0);
  EXPECT_EQ(download.fileContents, std::string(size, 'b'));
}

TEST_F(URLSessionBodyLimit, DataTasksHaveADefaultLimitAndDownloadsNone) {
  Outcome get;
  session_->dataTaskWithRequest(limited("/stream", -1), get.dataHandler())->resume();
  ASSERT_TRUE(get.wait());
  EXPECT_EQ(get.errorCode(), NSURLErrorDataLengthExceedsMaximum);
  EXPECT_LT(streamed_.load(), kStreamLength);

  // 64 MiB: the safety net leaves room for a sanitized build on a loaded machine.
  Outcome download;
  session_->downloadTaskWithRequest(limited("/stream", -1), download.downloadHandler())->resume();
  ASSERT_TRUE(download.wait(std::chrono::seconds(600)));
  EXPECT_EQ(download.errorCode(), 0);
  ASSERT_TRUE(download.fileContents);
  EXPECT_EQ(download.fileContents->size(), kStreamLength);
}

TEST_F(URLSessionBodyLimit, TheLimitIsForTheSuccessfulAnswerOnly) {
  // A repository file of 100 bytes: the 404 page or the 202 of a cache still filling is larger,
  // and is an answer all the same.
  for (int status : {404, 202}) {
    server_->addFault("/big", {.kind = standins::http::Fault::Kind::Status,
                               .status = status,
                               .body = std::string(4096, 'e')});
    Outcome download;
    session_->downloadTaskWithRequest(limited("/big", 100), download.downloadHandler())->resume();
    ASSERT_TRUE(download.wait());
    EXPECT_EQ(download.errorCode(), 0) << status;
    EXPECT_EQ(download.status(), status);
  }
  Outcome ok;
  session_->downloadTaskWithRequest(limited("/big", 100), ok.downloadHandler())->resume();
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(ok.errorCode(), NSURLErrorDataLengthExceedsMaximum) << "a 200 over the limit";
}

}  // namespace
}  // namespace platform::net::testing
