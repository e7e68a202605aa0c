// Micro benchmarks of what one launcher run does per file: decoding and parsing a property list
// (an XML event file, a plain-text device file) and resolving a driver name from the device
// list. Each subject has a baseline measured in the same process, and the ratios are printed at
// the end, so that figures from noisy machines can still be compared. Ratios with a target (the
// reader against the XML parser's document build) say whether it held, and the exit status is 1
// when one was missed or not measured.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "plist/plist.h"
#include "pushscan/device_database.h"

namespace {

// An event file as the event component writes it.
const std::string kEventXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>FileID</key>\n\t<string>KorvaQX_PushScan</string>\n"
    "\t<key>DeviceName</key>\n\t<string>KV-500</string>\n"
    "\t<key>Connection</key>\n\t<string>Network</string>\n"
    "\t<key>EventData</key>\n\t<data>IQEAAAAAAAAAAAAAAAAAAA==</data>\n"
    "</dict>\n</plist>\n";

// A device file in the older plain-text form. The reader tries XML first, so this also pays
// for the XML attempt that fails, as a real run does.
const std::string kDeviceOldStyle =
    "{\n"
    "\tDevice = {\n"
    "\t\tDeviceName = \"KV-500\";\n"
    "\t\tNetwork = YES;\n"
    "\t\tPLATEN = \"Korva KV-500 Network\";\n"
    "\t};\n"
    "}\n";

// The same device in the XML form, for comparison between the two forms.
const std::string kDeviceXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>Device</key>\n\t<dict>\n"
    "\t\t<key>DeviceName</key>\n\t\t<string>KV-500</string>\n"
    "\t\t<key>Network</key>\n\t\t<true/>\n"
    "\t\t<key>PLATEN</key>\n\t\t<string>Korva KV-500 Network</string>\n"
    "\t</dict>\n</dict>\n</plist>\n";

// What the launcher does with a file's bytes: decode (check the UTF-8 where it lies), then
// parse.
void ParseText(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    psl::FileReadFailure why = psl::FileReadFailure::kNone;
    std::optional<psl::plist::Value> value = psl::PropertyListOfFileBytes(bytes, &why);
    if (why == psl::FileReadFailure::kNotUTF8) {
      state.SkipWithError("the text does not decode");
      break;
    }
    if (!value || value->AsDictionary() == nullptr) {
      state.SkipWithError("the text gives no dictionary");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Parse_EventXML(benchmark::State& state) { ParseText(state, kEventXML); }
void BM_Parse_DeviceOldStyle(benchmark::State& state) { ParseText(state, kDeviceOldStyle); }
void BM_Parse_DeviceXML(benchmark::State& state) { ParseText(state, kDeviceXML); }

// The plain-text reader on its own, without the XML attempt that comes first in a real run.
void BM_Parse_DeviceOldStyleReaderOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<psl::plist::Value> value =
        psl::plist::detail::ParseOldStylePropertyList(kDeviceOldStyle);
    if (!value) {
      state.SkipWithError("the text gives no value");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDeviceOldStyle.size()));
}

// Baseline: a conforming XML parser (pugixml) building its document from the same text and
// freeing it again (parse_default: entities, CDATA and line ends converted; the declaration and
// the DOCTYPE skipped). load_buffer copies the text into a buffer of its own, where its nodes then
// point; the reader instead checks the UTF-8 where the bytes lie and copies only what its values
// keep. pugixml checks no UTF-8 and makes no values, which the reader does on top, so the
// reader's ratio to this is its cost against a well-tuned parse of the same bytes.
void PugixmlParse(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result =
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
    if (!result) {
      state.SkipWithError("pugixml refused the text");
      break;
    }
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_Baseline_PugixmlEvent(benchmark::State& state) { PugixmlParse(state, kEventXML); }
void BM_Baseline_PugixmlDevice(benchmark::State& state) { PugixmlParse(state, kDeviceXML); }

// Baseline: copying the bytes once, the floor of any reader that keeps its own text.
void CopyText(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    std::string copy(bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_Baseline_CopyDeviceOldStyle(benchmark::State& state) { CopyText(state, kDeviceOldStyle); }

// ---- Driver names ----

std::string DeviceName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "KV-%05d", i);
  return name;
}

// A list of n devices, all on USB and all named, in the order of their file names. Names share
// their prefix, so each comparison reads to the last characters.
psl::DeviceList MakeDeviceList(int n) {
  psl::DeviceList list;
  list.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    psl::DeviceEntry entry;
    entry.DeviceName = DeviceName(i);
    entry.TwainDSName = "Korva " + *entry.DeviceName + " Flatbed";
    // Every fourth file states its connection explicitly, as some do.
    if (i % 4 == 0) entry.Network = psl::plist::Value::MakeBoolean(false);
    list.push_back(std::move(entry));
  }
  return list;
}

// Worst cases only: the match is the last entry, or there is none.
enum Case : int { kLastMatches = 0, kNoMatch = 1 };

std::string WantedName(int n, int which) {
  return which == kLastMatches ? DeviceName(n - 1) : std::string("KV-99999");
}

void BM_ResolveDriverName(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  const psl::DeviceList list = MakeDeviceList(n);
  const std::string wanted = WantedName(n, which);
  for (auto _ : state) {
    std::optional<std::string> driver = psl::ResolveDriverName(list, wanted, false);
    benchmark::DoNotOptimize(driver);
  }
  if (psl::ResolveDriverName(list, wanted, false).has_value() != (which == kLastMatches)) {
    state.SkipWithError("the list does not give the expected answer");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Baseline: the same walk over plain names, with nothing else looked at.
void BM_Baseline_FindName(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(DeviceName(i));
  const std::string wanted = WantedName(n, which);
  for (auto _ : state) {
    auto it = std::find(names.begin(), names.end(), wanted);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void ResolveArgs(benchmark::internal::Benchmark* b) {
  for (const int n : {10, 100, 1000}) {
    for (const int which : {kLastMatches, kNoMatch}) b->Args({n, which});
  }
  b->ArgNames({"entries", "nomatch"});
}

BENCHMARK(BM_Parse_EventXML);
BENCHMARK(BM_Baseline_PugixmlEvent);
BENCHMARK(BM_Parse_DeviceOldStyle);
BENCHMARK(BM_Parse_DeviceOldStyleReaderOnly);
BENCHMARK(BM_Baseline_CopyDeviceOldStyle);
BENCHMARK(BM_Parse_DeviceXML);
BENCHMARK(BM_Baseline_PugixmlDevice);
BENCHMARK(BM_ResolveDriverName)->Apply(ResolveArgs);
BENCHMARK(BM_Baseline_FindName)->Apply(ResolveArgs);

// Prints the usual table, then each subject's time over its baseline's from this same run.
// With repetitions the medians are compared; otherwise the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a custom reporter does not get the --benchmark_color choice.
  explicit RatioReporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.str();
      Entry& entry = times_[name];
      if (aggregate || !entry.from_median) {
        entry.ns = run.GetAdjustedCPUTime();
        entry.from_median = aggregate;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // The reader must build its values at least as fast as the XML parser builds its document.
    std::vector<Pair> pairs = {
        {"BM_Parse_EventXML", "BM_Baseline_PugixmlEvent", 1.0},
        {"BM_Parse_DeviceOldStyle", "BM_Baseline_CopyDeviceOldStyle", std::nullopt},
        {"BM_Parse_DeviceOldStyle", "BM_Parse_DeviceOldStyleReaderOnly", std::nullopt},
        {"BM_Parse_DeviceXML", "BM_Baseline_PugixmlDevice", 1.0},
    };
    for (const int n : {10, 100, 1000}) {
      for (const int which : {0, 1}) {
        const std::string args =
            "/entries:" + std::to_string(n) + "/nomatch:" + std::to_string(which);
        pairs.push_back({"BM_ResolveDriverName" + args, "BM_Baseline_FindName" + args, {}});
      }
    }
    std::printf("\n%-44s %-38s %11s %11s %8s  %s\n", "subject", "baseline (same run)",
                "subject ns", "base ns", "ratio", "target");
    for (const Pair& pair : pairs) {
      const auto s = times_.find(pair.subject);
      const auto b = times_.find(pair.baseline);
      const bool measured = s != times_.end() && b != times_.end() && b->second.ns > 0;
      std::string target = "-";
      if (pair.limit) {
        const bool held = measured && s->second.ns / b->second.ns <= *pair.limit;
        if (!held) missed_ = true;
        char text[64];
        std::snprintf(text, sizeof text, "<= %.2fx %s", *pair.limit,
                      !measured ? "NOT MEASURED" : held ? "held" : "OVER LIMIT");
        target = text;
      }
      if (!measured) {
        if (pair.limit) std::printf("%-44s %-38s %s\n", pair.subject.c_str(),
                                    pair.baseline.c_str(), target.c_str());
        continue;
      }
      std::printf("%-44s %-38s %11.1f %11.1f %7.2fx  %s\n", pair.subject.c_str(),
                  pair.baseline.c_str(), s->second.ns, b->second.ns, s->second.ns / b->second.ns,
                  target.c_str());
    }
    std::fflush(stdout);
  }

  // True when a ratio with a target was over it, or could not be measured.
  bool missed() const { return missed_; }

 private:
  struct Entry {
    double ns = 0;
    bool from_median = false;
  };
  struct Pair {
    std::string subject, baseline;
    std::optional<double> limit;  // the largest ratio allowed; none: shown only
  };
  std::map<std::string, Entry> times_;
  bool missed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(::isatty(STDOUT_FILENO) != 0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.missed() ? 1 : 0;
}
