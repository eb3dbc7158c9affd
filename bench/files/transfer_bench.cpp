// A 200 MB get through the files task, the viewer draining the chunks and
// checking the digest at the end.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "base/blake3.hpp"
#include "files/xfer.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace files = zelk::files;
namespace webrtc = zelk::transport::webrtc;

constexpr std::size_t kSize = 200'000'000;

void get_200mb_in_memory(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "zelk-transfer-bench";
  std::filesystem::create_directories(folder / "Users/alice");
  {
    std::ofstream out(folder / "Users/alice/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 3);
    for (std::size_t at = 0; at < kSize; at += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - at)));
    }
  }
  files::FileRoots roots;
  roots.user_key = "alice";
  roots.profile = "C:\\Users\\alice";
  roots.drives = {"C:\\"};
  roots.mounts = {files::DriveMount{'C', folder}};
  zelk::runtime::Runtime rt(zelk::runtime::RuntimeOptions{2, 2});
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto context = std::make_shared<files::FilesContext>(
      allowed, rt.blocking_pool(),
      files::RootsSource{[] { return zelk::Result<std::string, files::FilesError>("alice"); },
                         [roots] { return zelk::Result<files::FileRoots, files::FilesError>(roots); }});
  auto [reports, reports_rx] = zelk::runtime::unbounded_channel<files::TransferReport>();
  auto outgoing = std::make_shared<files::OutgoingList>();
  auto [host, viewer] = webrtc::make_memory_channel_pair("files");
  host->open();
  zelk::runtime::spawn(rt, files::serve_files_channel(host, context, reports, outgoing));
  (void)rt.block_on(viewer->next_event());
  std::uint32_t id = 0;
  // The viewer's side is one coroutine per get, so that the figure is the
  // files task's and the channel's, not a blocking wait per chunk.
  const auto get = [](auto channel, std::uint32_t get_id) -> boost::asio::awaitable<std::uint64_t> {
    (void)co_await channel->send_text(
        *files::files_message_text(files::message::Get{get_id, "C:\\Users\\alice\\big.bin", 0}));
    zelk::blake3::Hasher check;
    std::uint64_t got = 0;
    for (;;) {
      auto event = co_await channel->next_event();
      if (!event) break;
      if (const auto* binary = std::get_if<webrtc::BinaryMessage>(&*event)) {
        auto chunk = files::decode_chunk(binary->bytes);
        check.update(chunk->payload);
        got += chunk->payload.size();
      } else if (std::holds_alternative<webrtc::TextMessage>(*event)) {
        break;
      }
    }
    benchmark::DoNotOptimize(check.finalize());
    co_return got;
  };
  for (auto _ : state) {
    if (rt.block_on(get(viewer, ++id)) != kSize) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  viewer->close();
  rt.stop();
  rt.join();
  std::filesystem::remove_all(folder);
}
BENCHMARK(get_200mb_in_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
