// The router in this process over a stand-in engine: what it hands the engine from the
// connection besides the request's body.
#include "api/api_router.hpp"

#include <sys/stat.h>  // mkfifo

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/dashboard_assets.hpp"
#include "store/segment_file.hpp"
#include "support/engine_stand_in.hpp"
#include "support/fifo_reader.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::api {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'c');

service::Request export_request(const fs::path& dest, std::function<bool()> client_gone) {
  service::Request request;
  request.method = "POST";
  request.path = "/api/export";
  request.headers["authorization"] = "Bearer " + kToken;
  request.body = R"({"format":"raw","dest":")" + dest.string() + R"("})";
  request.client_gone = std::move(client_gone);
  return request;
}

// A stand-in engine over a cache of one segment of generated traffic, granting maintenance.
class RouterOverStandIn : public ::testing::Test {
 protected:
  static std::string filled_data_dir(const fs::path& data_dir) {
    traffic::TrafficGenerator generator(traffic::TrafficOptions{});
    traffic::Bytes stream;
    generator.next_chunk(stream, 1 << 20);
    fs::create_directories(data_dir / "cache");
    const std::string bytes(stream.begin(), stream.end());
    test::write_file(data_dir / "cache" / store::segment_file_name(store::SegmentNo{1}), bytes);
    return bytes;
  }

  test::TempDir temp_;
  const fs::path data_dir_ = temp_.path() / "zubra";
  const std::string stream_ = filled_data_dir(data_dir_);
  const WebState state_{test::start_engine_stand_in(data_dir_, {.grant_maintenance = true}), kToken,
                        embedded_web_assets(), std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<platform::TextBufferPool>(0, 0)};
};

// A client that closed its connection once its export runs: the export stops and lets go of
// cache maintenance. (Gone before, it would have withdrawn its maintenance begin.)
TEST_F(RouterOverStandIn, ExportStopsOnceItsClientHasGone) {
  int asks = 0;
  const service::Response gone = handle_request(state_, export_request(temp_.path() / "gone.zub", [&] {
    if (!state_.engine.maintenance_flag()->load()) return false;
    ++asks;
    return true;
  }));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"code":"io","error":"Connection reset by peer","ok":false})");
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(fs::file_size(temp_.path() / "gone.zub"), 0u);
  EXPECT_FALSE(state_.engine.maintenance_flag()->load());

  for (const bool over_a_socket : {true, false}) {
    SCOPED_TRACE(over_a_socket ? "client stays" : "no connection to ask");
    const service::Response whole = handle_request(
        state_, export_request(temp_.path() / "whole.zub",
                               over_a_socket ? std::function<bool()>([] { return false; }) : std::function<bool()>()));
    EXPECT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(fs::file_size(temp_.path() / "whole.zub"), stream_.size());
  }
}

// A pipe nobody reads does not hold cache maintenance once its client has gone, and a reader
// that comes gets the export.
TEST_F(RouterOverStandIn, ExportIntoAPipeEndsWithItsClientOrReachesItsReader) {
  const fs::path fifo = temp_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int asks = 0;
  const service::Response gone = handle_request(state_, export_request(fifo, [&] {
    return state_.engine.maintenance_flag()->load() && ++asks > 1;  // asked by the export only
  }));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"code":"io","error":"Connection reset by peer","ok":false})");
  EXPECT_EQ(asks, 2);
  EXPECT_FALSE(state_.engine.maintenance_flag()->load());

  test::FifoReader reader(fifo, test::FifoReader::Reads::Everything);
  const service::Response whole = handle_request(state_, export_request(fifo, [] { return false; }));
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(reader.wait_for_all() == stream_);
  EXPECT_FALSE(state_.engine.maintenance_flag()->load());
}

}  // namespace
}  // namespace zub::api
