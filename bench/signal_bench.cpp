// Reading and writing signalling messages: every frame through the relay and the client goes
// through these, so their cost bounds how many messages one core can carry.

#include <benchmark/benchmark.h>

#include <string>

#include "signal/signal.h"

namespace {

std::string sdp_text() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < 60; ++i) sdp += "a=rtpmap:" + std::to_string(96 + i) + " H265/90000\r\n";
  return sdp;  // about 2 KiB, like a real offer
}

void BM_EncodeSdp(benchmark::State& state) {
  const zorvel::Signal signal = zorvel::Signal::Sdp{"peer-1", "offer", sdp_text()};
  for (auto _ : state) benchmark::DoNotOptimize(zorvel::encode_signal(signal));
}
BENCHMARK(BM_EncodeSdp);

void BM_ParseSdp(benchmark::State& state) {
  const std::string text =
      zorvel::encode_signal(zorvel::Signal::Sdp{"peer-1", "offer", sdp_text()});
  for (auto _ : state) benchmark::DoNotOptimize(zorvel::parse_signal(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSdp);

void BM_ParseIce(benchmark::State& state) {
  const std::string text = zorvel::encode_signal(zorvel::Signal::Ice{
      "", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0"});
  for (auto _ : state) benchmark::DoNotOptimize(zorvel::parse_signal(text));
}
BENCHMARK(BM_ParseIce);

// A refused frame is read a second time to place the fault.
void BM_ParseRefusedSdp(benchmark::State& state) {
  std::string text = zorvel::encode_signal(zorvel::Signal::Sdp{"peer-1", "offer", sdp_text()});
  text.back() = ',';
  for (auto _ : state) benchmark::DoNotOptimize(zorvel::parse_signal(text));
}
BENCHMARK(BM_ParseRefusedSdp);

}  // namespace

BENCHMARK_MAIN();
