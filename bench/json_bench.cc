// JSON parse and serialise throughput on a 1 MB document, ours beside
// rapidjson on the same text.
#include <string.h>

#include <string>

#include "benchmark/benchmark.h"
#include "core/json_value.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// About 1 MB: an array of records shaped like reports and configuration
// (strings with escapes and non-ASCII text, integers, fractions, booleans,
// nested objects and arrays), inside the parser's limits.
const std::string& Document() {
  // The text is built on the first call and never deleted, so the reference stays valid until the
  // process ends. All the benchmarks share this one string, so the two libraries work on identical
  // bytes.
  static const std::string* text = [] {
    auto* out = new std::string("{\"items\":[");
    // Records are added until the size reaches 1048576 - 300 = 1048276 bytes. A record takes well
    // under 300 bytes, so the last one cannot push the text past 1 MiB. Values follow from i
    // alone: record 0 has bitrate 800 and ratio 0.100.
    for (int i = 0; out->size() < (1 << 20) - 300; ++i) {
      if (i > 0)
        *out += ',';
      *out += "{\"id\":" + std::to_string(i) + ",\"name\":\"stream_" +
              std::to_string(i) +
              "\",\"url\":\"rtmp:\\/\\/live.example\\/app\\/k" +
              std::to_string(i * 7) +
              "\",\"note\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"bitrate\":" +
              std::to_string(800 + i % 700) + ",\"ratio\":0." +
              std::to_string(100 + i % 900) +
              ",\"on\":true,\"tags\":[\"a\",\"b\",null],\"size\":{\"w\":720,"
              "\"h\":1280}}";
    }
    *out += "]}";
    return out;
  }();
  return *text;
}

void BM_JsonParse_Ours(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    // Parsing and freeing are timed together, to match the rapidjson loop, where the document is
    // destroyed at the end of each pass.
    avbase::JsonValue* value = avbase::JsonParseString(text.c_str());
    if (!value) {
      state.SkipWithError("parse failed");
      return;
    }
    avbase::JsonValueFree(value);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_JsonParse_Ours);

void BM_JsonParse_Rapidjson(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    // A fresh document per pass, so no pass reuses memory that an earlier one allocated.
    rapidjson::Document document;
    document.Parse(text.c_str());
    if (document.HasParseError()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(document.IsObject());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_JsonParse_Rapidjson);

void BM_JsonSerialize_Ours(benchmark::State& state) {
  // The tree is built once, outside the timed loop, so only serialising and freeing the string are
  // measured.
  avbase::JsonValue* value = avbase::JsonParseString(Document().c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    char* text = avbase::JsonSerialize(value);
    // The rate is based on the output length, since a serialiser may escape text differently from
    // the input. The strlen itself is part of the timed work.
    bytes = strlen(text);
    avbase::JsonFreeString(text);
  }
  avbase::JsonValueFree(value);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_JsonSerialize_Ours);

void BM_JsonSerialize_Rapidjson(benchmark::State& state) {
  rapidjson::Document document;
  document.Parse(Document().c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    // Buffer and writer are new for each pass, so growing the buffer counts here just as
    // allocating the returned string does in the other benchmark.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // GetSize leaves out the terminating null, so it counts the same way as strlen.
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_JsonSerialize_Rapidjson);

}  // namespace
