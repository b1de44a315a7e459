#pragma once

// A console reporter that prints as usual and keeps the median real time of one iteration (in
// seconds) of every benchmark run with repetitions, by function name, for the ratios and
// differences a benchmark prints at the end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace orvik::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // An aggregate's accumulated time is rescaled so that dividing it by its iterations (the
      // repetitions) gives the time of one iteration.
      if (run.aggregate_name == "median" && run.iterations > 0)
        medians_[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  [[nodiscard]] const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace orvik::bench
