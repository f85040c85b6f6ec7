// What a test that started a gateway process checks once it has ended, before its output goes: no
// sanitizer report in that output and no death by a signal the test did not send. The exit status
// alone cannot tell: the runtime's exception handler catches the abort a sanitizer raises after its
// report, and the process may run on and end with 0.
#pragma once

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace support {

/* Texts that begin a report of the address, leak, undefined-behaviour or thread sanitizer. They are
   searched anywhere in a line: a report written to stderr may land in the middle of a log line. */
inline constexpr const char *kSanitizerMarks[] = {
    "ERROR: AddressSanitizer",  "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer",
    "ERROR: ThreadSanitizer",   "ERROR: MemorySanitizer", "WARNING: ThreadSanitizer",
    ": runtime error: ",
};

/* The lines of the output that begin a sanitizer report. */
inline std::vector<std::string> SanitizerReportLines(const std::string &output)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        for (const char *mark : kSanitizerMarks)
            if (line.find(mark) != std::string::npos) {
                found.push_back(line);
                break;
            }
        start = end + 1;
    }
    return found;
}

/* What is wrong with a process that ended with the wait status (as waitpid gives it; -1 when it was
   not waited for) after writing the output: empty when nothing. sentSignal is a signal the test
   sent it on purpose (SIGKILL after a stop that took too long, say), 0 for none. The text holds the
   output from 20 lines before the first report on (up to 600 lines), or its last 60 lines, so the
   test log shows it. */
inline std::string ProcessFault(const std::string &output, int waitStatus, int sentSignal = 0)
{
    std::string what;
    const std::vector<std::string> reports = SanitizerReportLines(output);
    if (!reports.empty())
        what = "sanitizer report in the process's output: " + reports.front();
    else if (waitStatus != -1 && WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) != sentSignal)
        what = std::string("the process died of signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
               strsignal(WTERMSIG(waitStatus)) + ")";
    if (what.empty())
        return what;
    std::vector<size_t> lineStarts{0};
    for (size_t i = 0; i < output.size(); i++)
        if (output[i] == '\n' && i + 1 < output.size())
            lineStarts.push_back(i + 1);
    size_t first = lineStarts.size() > 60 ? lineStarts.size() - 60 : 0;
    if (!reports.empty()) {
        const size_t at = output.find(reports.front());
        size_t line = 0;
        while (line + 1 < lineStarts.size() && lineStarts[line + 1] <= at)
            line++;
        first = line >= 20 ? line - 20 : 0;
    }
    const size_t last = first + 600;
    const size_t from = lineStarts[first];
    const size_t to = last < lineStarts.size() ? lineStarts[last] : output.size();
    return what + "\n--- output" + (first > 0 ? " from line " + std::to_string(first + 1) : "") + " ---\n" +
           output.substr(from, to - from) + (to < output.size() ? "\n[... the rest left out]" : "");
}

/* The whole of a file (the output a process wrote there); empty when it cannot be read. */
inline std::string ReadOutput(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace support
