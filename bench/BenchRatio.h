// Console reporter of every benchmark: it keeps the time per iteration of each run (the median when
// runs are repeated), so that main prints each figure as one line "time of ours / time of the
// baseline" measured in the same run. Lower is better; below 1 ours is faster. A benchmark that
// reports an error makes the program's exit code non-zero (ExitCode).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    /* Real time by default; CPU time keeps other load on the machine out of the ratio. */
    enum Clock { kRealTime, kCpuTime };
    explicit RatioReporter(Clock clock = kRealTime) : clock_(clock) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const std::string name = run.run_name.str();
            if (run.error_occurred) {
                errors_.push_back(name + ": " + run.error_message);
                continue;
            }
            double t = clock_ == kCpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = t;
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && medians_.count(name) == 0) {
                times_[name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /* Time per iteration of a benchmark (in its own unit); negative when it did not run. */
    double Time(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? -1.0 : it->second;
    }

    /* Time of one benchmark over the time of another; negative when either did not run. */
    double Ratio(const std::string &ours, const std::string &baseline) const
    {
        double a = Time(ours), b = Time(baseline);
        return (a < 0 || b <= 0) ? -1.0 : a / b;
    }

    /* One figure, one line; nothing when either benchmark did not run. */
    void PrintRatio(const std::string &label, const std::string &ours, const std::string &baseline) const
    {
        double r = Ratio(ours, baseline);
        if (r >= 0)
            std::printf("%-56s %8.2fx the time of the baseline\n", label.c_str(), r);
    }

    /* 0 when every benchmark that ran measured, else 1 after naming the failed ones on stderr. */
    int ExitCode() const
    {
        for (const std::string &e : errors_)
            std::fprintf(stderr, "benchmark failed: %s\n", e.c_str());
        return errors_.empty() ? 0 : 1;
    }

private:
    Clock clock_;
    std::vector<std::string> errors_;
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};
