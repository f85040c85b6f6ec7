// Process entry of the gateway: options, version banner, signal handlers, background mode, the
// choice of the configuration file and the main thread's one-second poll of the exit flag.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include "CM.h"
#include "ComponentIds.h"

// The same component list is expanded twice, here to declare the entry functions and below to fill
// the table, so each row has its declaration. A component X must supply X__Entry with C linkage.
#define RTS_DECLARE_ENTRY(name, id) extern "C" RTS_RESULT name##__Entry(COMPONENT_INIT_RECORD *pInitStruct);
RTS_STATIC_COMPONENTS(RTS_DECLARE_ENTRY)
#undef RTS_DECLARE_ENTRY

namespace {

/* The static component table, in the order the manager adds the components. */
#define RTS_TABLE_ROW(name, id) {#name, name##__Entry, 0},
// The table is passed on without a count. The closing row with a null name marks its end, and the
// loop in ParseOptions stops there.
const STATIC_COMPONENT_ROW s_staticComponents[] = {
    RTS_STATIC_COMPONENTS(RTS_TABLE_ROW){nullptr, nullptr, 0},
};
#undef RTS_TABLE_ROW
// The + 1 is the null end row. The build stops when the list and the stated count disagree.
static_assert(sizeof(s_staticComponents) / sizeof(s_staticComponents[0]) == kRtsStaticComponentCount + 1);

const char *const kDefaultConfigFile = "Gateway.cfg";
const char *const kConfigFileVariable = "PlcConfigFile";

int s_bBackground = 0;
// Points into argv, so nothing is copied or freed; null means no file was named on the command
// line.
const char *s_pszConfigArgument = nullptr;
int s_bRunning = 0;

// Does not return: it ends the process with status 0, which is why the default case in
// ParseOptions needs no break.
void PrintUsage()
{
    puts("Usage: pelmoracontrol [OPTION]... [ConfigurationFile]\n");
    puts("if [ConfigurationFile] isn't specified, a file named PelmoraControl.cfg is expected to reside in the "
         "working directory of the runtime system\n");
    puts("valid options: ");
    puts("-h, --help\t\t display this help and exit");
    puts("-v, --version\t\t display version information and exit");
    puts("-b, --daemon\t\t run in the background");
    fflush(stdout);
    exit(0);
}

void PrintVersionInfo()
{
    printf("%s V%s for %s-%s - build %s\n", CM_PRODUCT_NAME, RTS_KERNEL_VERSION_TEXT, "ARM", "64Bit", CM_BUILD_DATE);
    // The two halves print as four hex digits each: 0 and 259 give 0x00000103.
    printf("Device type: %d id: 0x%.4x%.4x \n", 4103, 0, 259);
    printf("Device vendor: %s\n", RTS_VENDOR_NAME);
    printf("Device name:   %s \n", "Pelmora Edge Gateway Linux arm64");
    struct utsname name;
    if (uname(&name) != 0)
        strcpy(name.machine, "unknown");
    // Starts at zero, so a failing clock_getres prints a resolution of 0 instead of stack
    // contents.
    struct timespec resolution = {0, 0};
    clock_getres(CLOCK_MONOTONIC, &resolution);
    printf("machine: %s\ntimer resolution: %ldnsec\n", name.machine, (long)resolution.tv_nsec);
    printf("\n");
    fflush(stdout);
}

void ParseOptions(int argc, char *argv[])
{
    static const struct option kOptions[] = {
        {"daemon", no_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"debug", optional_argument, nullptr, 'd'},
        {nullptr, 0, nullptr, 0},
    };
    int versionRequests = 0;
    for (;;) {
        // The double colon gives -d an optional argument; the option is accepted and has no
        // effect.
        const int c = getopt_long(argc, argv, "bhvd::", kOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 0:
        case 'd':
            break;
        case 'b':
            s_bBackground = 1;
            break;
        case 'v':
            versionRequests++;
            break;
        default:
            PrintUsage();
        }
    }
    // The banner appears at every start, while -v adds the component list and exits. Help exits
    // inside the loop, before the banner.
    PrintVersionInfo();
    if (versionRequests > 0) {
        printf("Static Components: ");
        for (const STATIC_COMPONENT_ROW *pRow = s_staticComponents; pRow->pszName != nullptr; ++pRow)
            printf("%s ", pRow->pszName);
        printf("\n");
        fflush(stdout);
        exit(0);
    }
    // getopt_long has normally moved the operands behind the options. With "a.cfg -b b.cfg", a.cfg
    // becomes the configuration file and b.cfg is only reported.
    if (optind < argc) {
        s_pszConfigArgument = argv[optind++];
        while (optind < argc)
            printf("ERROR: unhandled ARGV-elements: %s\n", argv[optind++]);
    }
}

/* Runs in any thread: only one preformatted write and the exit flag. */
void main_signalhandler(int)
{
    static const char kLine[] = "main_signalhandler[307]: INFO: SIGTERM, SIGINT\n";
    // write may be called from a signal handler, printf may not. The - 1 leaves out the
    // terminating zero.
    ssize_t written = write(STDOUT_FILENO, kLine, sizeof(kLine) - 1);
    (void)written;
    CMSetExit();
}

// The error format must hold exactly one %s, for the strerror text. A failure is printed and the
// start goes on.
void InstallOne(int signalNumber, void (*pfHandler)(int), const char *pszErrorFormat)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = pfHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signalNumber, &action, nullptr) != 0)
        printf(pszErrorFormat, strerror(errno));
}

void InstallSignalHandlers()
{
    InstallOne(SIGTERM, main_signalhandler, "ERROR: sigaction(SIGTERM):%s\n");
    InstallOne(SIGINT, main_signalhandler, "ERROR: sigaction(SIGINT):%s\n");
    // With SIGPIPE ignored, writing to a closed connection returns EPIPE instead of ending the
    // process.
    InstallOne(SIGPIPE, SIG_IGN, "ERROR: sigaction(SIGPIPE):%s\n");
    // An ignored SIGCHLD would be inherited from the parent process and keep waitpid from
    // collecting exit states, so the default is restored.
    InstallOne(SIGCHLD, SIG_DFL, "ERROR: sigaction(SIGCHLD):%s\n");
}

int PlcStart(const char *pszConfigFile)
{
    if (s_bBackground) {
        puts("INFO: ... running in the background");
        // Flushed first because daemon then points stdout to /dev/null.
        fflush(stdout);
        // The 1 keeps the working directory, so a relative configuration path still resolves.
        if (daemon(1, 0) != 0) {
            perror("daemon");
            exit(1);
        }
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            exit(1);
        }
        if (pid > 0)
            exit(0);
        // The forked child leads no process group, which setsid requires, so it gets a session of
        // its own.
        setsid();
    }
    RTS_UI32 flags = CM_INIT_HOOKS_IN_TASK | CM_INIT_COMMCYCLE_IN_TASK | CM_EXIT_HOOKS_IN_TASK;
    const char *pszName = pszConfigFile;
    // The first name found wins: parameter, command line, environment variable, default. Only the
    // built-in default adds CM_INIT_DEFAULT_CONFIG.
    if (pszName == nullptr)
        pszName = s_pszConfigArgument;
    if (pszName == nullptr)
        pszName = getenv(kConfigFileVariable);
    if (pszName == nullptr) {
        pszName = kDefaultConfigFile;
        flags |= CM_INIT_DEFAULT_CONFIG;
    }
    printf("INFO: using %s as config file\n", pszName);
    fflush(stdout);
    /* The start-up logs its own failures; the main thread goes on whatever it reported. */
    CMInit3(pszName, s_staticComponents, flags);
    s_bRunning = 1;
    // The handler only sets the flag; the shutdown itself runs here, on the main thread.
    while (CMGetExit() == 0)
        sleep(1);
    puts("INFO: PlcStart: Exit requested. Shutting down.");
    fflush(stdout);
    CMExit();
    puts("INFO: PlcStart: Shutdown complete");
    fflush(stdout);
    s_bRunning = 0;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    /* Line-buffered even into a pipe, so that a supervisor sees every line when it is written. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ParseOptions(argc, argv);
    // Installed before PlcStart may fork, since a forked child inherits the signal dispositions.
    InstallSignalHandlers();
    return PlcStart(nullptr);
}
