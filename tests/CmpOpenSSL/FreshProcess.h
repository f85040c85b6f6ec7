// Scenarios that run in a process of their own. The library's memory functions can only be
// installed before it has allocated anything, and its clean-up is final, so every start-to-stop run
// of the crypto component needs a fresh process: the test binary starts itself again with the
// scenario's name in the environment, and main() runs only that scenario (no other test, no global
// test environment touches the library first).
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

struct ScenarioOutcome {
    int status = -1; /* exit code of the scenario process, -1 when it did not end normally */
    std::string output;
};

using ScenarioFunction = int (*)();

/* Registers a scenario under a name (at static initialisation; touches nothing else). */
struct ScenarioRegistrar {
    ScenarioRegistrar(const char *pszName, ScenarioFunction pf);
};

/* Starts the test binary again running only the named scenario, with extra "NAME=value" entries in
   its environment; waits at most timeoutSeconds. */
ScenarioOutcome RunScenario(const std::string &name, const std::vector<std::string> &env = {}, int timeoutSeconds = 60);

/* Called by main(): runs the scenario named in the environment, if any; -1 when there is none. */
int RunScenarioFromEnvironment();

/* Failures of checks inside a scenario, reported on stderr. */
extern int g_scenarioFailures;

#define SCENARIO(name)                                                                                                 \
    static int name();                                                                                                 \
    static const ScenarioRegistrar s_register_##name(#name, name);                                                     \
    static int name()

#define SCHECK(cond)                                                                                                   \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            g_scenarioFailures++;                                                                                      \
        }                                                                                                              \
    } while (0)

#define SCHECK_EQ(a, b)                                                                                                \
    do {                                                                                                               \
        const auto va_ = (a);                                                                                          \
        const auto vb_ = (b);                                                                                          \
        if (!(va_ == vb_)) {                                                                                           \
            fprintf(stderr, "%s:%d: check failed: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, #a, #b,              \
                    (long long)(va_), (long long)(vb_));                                                               \
            g_scenarioFailures++;                                                                                      \
        }                                                                                                              \
    } while (0)

#define SCENARIO_END() return g_scenarioFailures == 0 ? 0 : 1
