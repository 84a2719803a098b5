// Reading and writing JSON: our strict reader and writers beside Boost.JSON on the same input, for a 1 MiB
// document and for a stream of small control messages.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON built into this program alone, as the reference
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

namespace json = desktop_core::json;

// About 1 MiB of records with the usual mix: short and long strings, a few escapes and non-ASCII text,
// integers, doubles, booleans, nested objects and arrays.
const std::string& large_document() {
  // Built by the lambda on the first call and kept for the life of the program. Each large
  // benchmark calls this before its timed loop, so generating the text is not measured, and both
  // libraries work from the same bytes.
  static const std::string doc = [] {
    std::string s = "[";
    // The size is checked only between records, so the text ends on a whole record and runs
    // slightly past 1 MiB instead of being cut mid-value.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i > 0) s += ',';
      // The raw strings keep their backslashes, so the note field reaches the parser with real
      // JSON escapes to decode. std::to_string prints a double with six decimals: i = 1 gives id
      // 7919, score 0.370000 and balance -1.
      s += R"({"id":)" + std::to_string(i * 7919) + R"(,"name":"user-)" + std::to_string(i) +
           R"(","email":"user)" + std::to_string(i) + R"(@example.com","score":)" + std::to_string(i * 0.37) +
           R"(,"active":)" + (i % 3 == 0 ? "true" : "false") +
           R"(,"tags":["alpha","beta","gamma"],"balance":-)" + std::to_string(i % 1000) +
           R"(,"profile":{"city":"Zürich","note":"line one\nline \"two\"","ratio":0.125,"visits":[1,2,3,5,8,13]},)"
           R"("bio":"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt."})";
    }
    s += "]";
    return s;
  }();
  return doc;
}

// Control messages of the kinds the worker link carries, 100 to 300 bytes each.
const std::vector<std::string>& small_messages() {
  static const std::vector<std::string> msgs = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) {
      // The remainder gives an even mix, 250 messages of each kind, interleaved so that
      // neighbouring messages differ in shape.
      switch (i % 4) {
        case 0:
          // The body member is itself JSON held in a string, so its quotes arrive escaped and the
          // reader has to unescape them.
          v.push_back(R"({"type":"translate-fetch-request","id":"req-)" + std::to_string(i) +
                      R"(","url":"https://translate.example.com/v1/translate","method":"POST","headers":{"content-type":"application/json","x-request":"abc"},"body":"{\"q\":\"hello world\",\"target\":\"de\"}"})");
          break;
        // The .5 suffix makes the number a fraction, 1.5 for i = 1, so this kind goes through the
        // reader's handling of doubles.
        case 1: v.push_back(R"({"type":"tts-usage","chars":)" + std::to_string(i) + ".5}"); break;
        case 2:
          v.push_back(R"({"type":"relay-open-request","reqId":"r)" + std::to_string(i) +
                      R"(","sessionNonce":"6f1c2a7e-33b4-4c2f-9a51-0d5e8f2b7c11","direction":"in","sttMode":"multi"})");
          break;
        default:
          v.push_back(R"({"type":"probe-result","checks":[{"id":"net","ok":true,"ms":12},{"id":"mic","ok":false,"ms":340}],"at":1700000003000})");
          break;
      }
    }
    return v;
  }();
  return msgs;
}

// Bytes in one pass over the messages. Callers multiply it by the iteration count, because
// SetBytesProcessed expects the total for the whole run.
std::int64_t total_size(const std::vector<std::string>& msgs) {
  std::int64_t n = 0;
  for (const auto& m : msgs) n += static_cast<std::int64_t>(m.size());
  return n;
}

void BM_JsonReadLarge_Ours(benchmark::State& state) {
  const std::string& doc = large_document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    // Marks the result as used so the compiler cannot drop the parse. The value is destroyed at
    // the end of each iteration, so freeing the tree is part of the measured time.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_JsonReadLarge_Ours)->Unit(benchmark::kMillisecond);

void BM_JsonReadLarge_OursReadOrder(benchmark::State& state) {
  const std::string& doc = large_document();
  json::Options o;
  // The one difference from BM_JsonReadLarge_Ours, so comparing the two shows what the choice of
  // member order costs.
  o.order = json::MemberOrder::as_read;
  for (auto _ : state) {
    auto v = json::parse(doc, o);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_JsonReadLarge_OursReadOrder)->Unit(benchmark::kMillisecond);

void BM_JsonReadLarge_Boost(benchmark::State& state) {
  const std::string& doc = large_document();
  for (auto _ : state) {
    auto v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_JsonReadLarge_Boost)->Unit(benchmark::kMillisecond);

void BM_JsonWriteLarge_Ours(benchmark::State& state) {
  // Parsed once ahead of the loop, so only writing is timed.
  const json::Value v = json::parse(large_document()).value();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = json::to_compact(v);
    // Throughput is counted on the text written, not on the input, since a writer may spell
    // numbers differently from the source. Every iteration writes the same value, so the last size
    // stands for all of them.
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_JsonWriteLarge_Ours)->Unit(benchmark::kMillisecond);

void BM_JsonWriteLarge_Boost(benchmark::State& state) {
  const boost::json::value v = boost::json::parse(large_document());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(v);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_JsonWriteLarge_Boost)->Unit(benchmark::kMillisecond);

// Writing into a buffer that is kept between writes, as a frame writer does: no allocation in the loop.
void BM_JsonWriteLargeReused_Ours(benchmark::State& state) {
  const json::Value v = json::parse(large_document()).value();
  std::string out;
  for (auto _ : state) {
    // Clearing comes before the write, not after it, because out.size() is read once the loop has
    // ended and must still hold the last full text.
    out.clear();
    auto r = json::write_compact(v, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_JsonWriteLargeReused_Ours)->Unit(benchmark::kMillisecond);

void BM_JsonWriteLargeReused_Boost(benchmark::State& state) {
  const boost::json::value v = boost::json::parse(large_document());
  std::string out;
  // One serializer serves every iteration. It keeps a pointer to v, so v has to outlive it.
  boost::json::serializer sr;
  char buf[4096];
  for (auto _ : state) {
    out.clear();
    // Rewinds to the start of v. Each read then fills at most 4096 bytes of buf and returns a view
    // into it, which must be appended before the next read overwrites the buffer.
    sr.reset(&v);
    while (!sr.done()) out.append(sr.read(buf, sizeof buf));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_JsonWriteLargeReused_Boost)->Unit(benchmark::kMillisecond);

void BM_JsonReadSmall_Ours(benchmark::State& state) {
  const auto& msgs = small_messages();
  // One iteration is a pass over all 1000 messages, so the reported time is per pass; the items
  // rate set below gives messages per second.
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto v = json::parse(m);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_size(msgs));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(msgs.size()));
}
BENCHMARK(BM_JsonReadSmall_Ours)->Unit(benchmark::kMicrosecond);

void BM_JsonReadSmall_Boost(benchmark::State& state) {
  const auto& msgs = small_messages();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto v = boost::json::parse(m);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_size(msgs));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(msgs.size()));
}
BENCHMARK(BM_JsonReadSmall_Boost)->Unit(benchmark::kMicrosecond);

void BM_JsonWriteSmall_Ours(benchmark::State& state) {
  std::vector<json::Value> values;
  for (const auto& m : small_messages()) values.push_back(json::parse(m).value());
  std::int64_t bytes = 0;
  // An extra untimed pass adds up the output sizes, which keeps that bookkeeping out of the
  // measured loop.
  for (const auto& v : values) bytes += static_cast<std::int64_t>(json::to_compact(v)->size());
  for (auto _ : state) {
    for (const auto& v : values) {
      auto text = json::to_compact(v);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_JsonWriteSmall_Ours)->Unit(benchmark::kMicrosecond);

void BM_JsonWriteSmall_Boost(benchmark::State& state) {
  std::vector<boost::json::value> values;
  for (const auto& m : small_messages()) values.push_back(boost::json::parse(m));
  std::int64_t bytes = 0;
  // Counted from Boost's own output because the lengths can differ between writers: Boost.JSON
  // writes 1.5 as 1.5E0, for example.
  for (const auto& v : values) bytes += static_cast<std::int64_t>(boost::json::serialize(v).size());
  for (auto _ : state) {
    for (const auto& v : values) {
      std::string text = boost::json::serialize(v);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_JsonWriteSmall_Boost)->Unit(benchmark::kMicrosecond);

}  // namespace
