// Parse time of XML texts at 1 Mi and 4 Mi characters, in two shapes: one long element text
// (a server answer carrying a large Base64 value) and many small elements (a big policy
// document); and of one element with 5 000 and 20 000 attributes (a hostile answer). Parsing
// must stay linear in the size: the printed ratios should be near 4. Beside each text, the
// floor: one pass that looks at every character.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/QL_xml.h"

namespace {

constexpr size_t kMi = size_t{1} << 20;

std::u16string longTextDocument(size_t characters) {
  std::u16string text = u"<?xml version=\"1.0\"?><answer><status>0</status><data>";
  const char16_t base64[] = u"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo+/w==";
  while (text.size() < characters) text += base64[text.size() % 40];
  text += u"</data></answer>";
  return text;
}

std::u16string manyElementsDocument(size_t characters) {
  std::u16string text = u"<?xml version=\"1.0\"?><policies>";
  for (unsigned i = 0; text.size() < characters; ++i) {
    const std::string digits = std::to_string(i);
    const std::u16string n(digits.begin(), digits.end());
    text += u"<policy name=\"key_" + n + u"\" type=\"int\">value &amp; " + n + u"</policy>";
  }
  text += u"</policies>";
  return text;
}

std::u16string manyAttributesDocument(size_t attributes) {
  std::u16string text = u"<?xml version=\"1.0\"?><answer";
  for (size_t i = 0; i < attributes; ++i) {
    const std::string digits = std::to_string(i);
    const std::u16string n(digits.begin(), digits.end());
    text += u" attribute_" + n + u"=\"" + n + u"\"";
  }
  text += u"/>";
  return text;
}

void parse(benchmark::State& state, std::u16string (*make)(size_t), size_t unit) {
  const std::u16string text = make(static_cast<size_t>(state.range(0)) * unit);
  QL_xml_doc_ptr doc(QL_xml_doc::create());
  for (auto _ : state) {
    if (doc->load_text(text.c_str()) != 1) state.SkipWithError("the text did not parse");
    benchmark::DoNotOptimize(doc->root());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size() * sizeof(char16_t)));
}

// The floor: one pass over the same text that looks at every character, as any parser must.
void scan(benchmark::State& state, std::u16string (*make)(size_t), size_t unit) {
  const std::u16string text = make(static_cast<size_t>(state.range(0)) * unit);
  for (auto _ : state) {
    size_t marks = 0;
    for (char16_t c : text) marks += (c == u'<') + (c == u'&') + (c == u'"');
    benchmark::DoNotOptimize(marks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size() * sizeof(char16_t)));
}

void BM_ParseLongText(benchmark::State& state) { parse(state, longTextDocument, kMi); }
void BM_ParseManyElements(benchmark::State& state) { parse(state, manyElementsDocument, kMi); }
void BM_ParseManyAttributes(benchmark::State& state) { parse(state, manyAttributesDocument, 1); }

void BM_ScanLongText(benchmark::State& state) { scan(state, longTextDocument, kMi); }
void BM_ScanManyElements(benchmark::State& state) { scan(state, manyElementsDocument, kMi); }

BENCHMARK(BM_ParseLongText)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLongText)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanManyElements)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyElements)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyAttributes)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Prints, for each shape, the time at its smaller and its larger size and their ratio.
class LinearityReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the size; otherwise the one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      double& time = times_[run.run_name.function_name][run.run_name.args];
      if (median || time == 0) time = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [shape, bySize] : times_) {
      if (shape.rfind("BM_Scan", 0) == 0) continue;  // floors, paired by scripts/bench
      const bool attributes = shape == "BM_ParseManyAttributes";
      const auto small = bySize.find(attributes ? "5000" : "1");
      const auto large = bySize.find(attributes ? "20000" : "4");
      if (small == bySize.end() || large == bySize.end() || small->second <= 0) continue;
      const char* unit = attributes ? "attributes" : "Mi characters";
      std::printf("%s: %s %s %.2f ms, %s %s %.2f ms, ratio %.2f (linear: 4)\n", shape.c_str(),
                  small->first.c_str(), unit, small->second, large->first.c_str(), unit,
                  large->second, large->second / small->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LinearityReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
