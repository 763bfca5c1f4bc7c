// The record layer beside nlohmann alone, on an 8 KiB chunk: an OutputEvent built and written as a
// frame body, and an InputReq frame body read into its record. Baselines in the same run: the same
// body built by hand and dumped, and the same text parsed by nlohmann. Figures are MB/s of payload.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "proto/base64.hpp"

namespace {

using zor::fields::Json;

constexpr size_t kChunk = 8192;  // bytes, one pseudo-terminal read

std::string chunk() {
  std::string s(kChunk, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

std::string input_body() {
  zor::msg::InputReq req{7, zor::base64::encode(chunk()), 42, true};
  return zor::fields::dump(
      zor::frame::Envelope::table().write(zor::msg::envelope(zor::msg::kind::kInput, req)));
}

void BM_OutputEventBuildAndDump(benchmark::State& state) {
  const std::string bytes = chunk();
  uint64_t seq = 0;
  for (auto _ : state) {
    auto env = zor::msg::output_event(3, seq++, bytes);
    std::string body = zor::fields::dump(zor::frame::Envelope::table().write(env));
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_RawBuildAndDump(benchmark::State& state) {
  const std::string bytes = chunk();
  uint64_t seq = 0;
  for (auto _ : state) {
    Json payload = Json::object();
    payload["session_id"] = 3;
    payload["seq"] = seq++;
    payload["data_b64"] = zor::base64::encode(bytes);
    Json env = Json::object();
    env["protocol_version"] = 1;
    env["kind"] = "output";
    env["payload"] = std::move(payload);
    std::string body = env.dump(-1, ' ', false, Json::error_handler_t::replace);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_InputReqParse(benchmark::State& state) {
  const std::string body = input_body();
  for (auto _ : state) {
    auto env = zor::codec::decode_envelope(body);
    auto req = zor::msg::read_payload<zor::msg::InputReq>(*env);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_RawParse(benchmark::State& state) {
  const std::string body = input_body();
  for (auto _ : state) {
    Json v = Json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_InputReqParseAndDecode(benchmark::State& state) {
  const std::string body = input_body();
  for (auto _ : state) {
    auto env = zor::codec::decode_envelope(body);
    auto req = zor::msg::read_payload<zor::msg::InputReq>(*env);
    auto bytes = zor::base64::decode(req->data_b64);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

}  // namespace

BENCHMARK(BM_OutputEventBuildAndDump);
BENCHMARK(BM_RawBuildAndDump);
BENCHMARK(BM_InputReqParse);
BENCHMARK(BM_RawParse);
BENCHMARK(BM_InputReqParseAndDecode);
BENCHMARK_MAIN();
