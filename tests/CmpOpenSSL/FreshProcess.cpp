// Runs one scenario in a new process of the test binary and collects its output and exit code.
#include "FreshProcess.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>

// POSIX leaves it to the program to declare environ, so no header is relied on for it.
extern char **environ;

int g_scenarioFailures = 0;

namespace {

constexpr const char *kVariable = "CMPOPENSSL_TEST_SCENARIO";

std::map<std::string, ScenarioFunction> &Scenarios()
{
    // Built on the first call, so a registrar can store its scenario during static initialisation,
    // whichever source file is initialised first.
    static std::map<std::string, ScenarioFunction> m;
    return m;
}

} // namespace

ScenarioRegistrar::ScenarioRegistrar(const char *pszName, ScenarioFunction pf)
{
    Scenarios()[pszName] = pf;
}

int RunScenarioFromEnvironment()
{
    const char *pszName = getenv(kVariable);
    if (pszName == nullptr)
        return -1;
    auto it = Scenarios().find(pszName);
    if (it == Scenarios().end()) {
        fprintf(stderr, "no scenario named %s\n", pszName);
        return 2;
    }
    const int rc = it->second();
    fflush(stdout);
    fflush(stderr);
    return rc;
}

ScenarioOutcome RunScenario(const std::string &name, const std::vector<std::string> &env, int timeoutSeconds)
{
    ScenarioOutcome out;
    int fds[2];
    // Both pipe ends close by themselves when the child executes. The copies that dup2 makes on
    // stdout and stderr do not inherit the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return out;
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e) {
        // An inherited scenario name is left out, so that getenv in the child finds the one added
        // below and not an older one ahead of it.
        if (strncmp(*e, kVariable, strlen(kVariable)) != 0)
            envText.push_back(*e);
    }
    envText.push_back(std::string(kVariable) + "=" + name);
    for (const auto &e : env)
        envText.push_back(e);
    // The pointers are taken only once envText is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char *> envp;
    for (auto &e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end open, read would never report the end of the child's
    // output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        out.output = "spawn failed";
        return out;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buf[4096];
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs > timeoutSeconds * 1000L) {
            kill(pid, SIGKILL);
            out.output += "\n[scenario timed out]";
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        // Waiting in slices of 200 ms brings the loop back to the time check even when the child
        // prints nothing.
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        out.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, the SIGKILL after a timeout included, has no exit code and yields
    // -1.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int main(int argc, char **argv)
{
    const int rc = RunScenarioFromEnvironment();
    if (rc >= 0)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
