// Fake components for the component manager's tests.
#include "FakeComponents.h"
#include <array>
#include <mutex>
#include <utility>

namespace cmtest {
namespace {

// Stands in for real components: each slot of s_fakes gets its own instantiation of the entry,
// hook, export and import functions, because the plain function pointers in the init record carry
// no index. A test fills a slot through Fake, hands FakeEntry for the same index to the component
// manager, and later reads what was recorded. Hooks append to the shared s_calls under s_lock.
// Reset empties both the slots and the record, so it belongs before a test's own setup.
FakeConfig s_fakes[kMaxFakes];
std::vector<HookCall> s_calls;
std::mutex s_lock;

template <int N>
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR)
{
    {
        // The lock ends with this block, before the answer runs: std::mutex is not recursive, so
        // an answer that calls CountOf or HooksOf would otherwise deadlock.
        std::lock_guard<std::mutex> lock(s_lock);
        s_calls.push_back({s_fakes[N].name, ulHook, p1});
    }
    return s_fakes[N].answer ? s_fakes[N].answer(ulHook, p1) : ERR_OK;
}

template <int N>
RTS_RESULT Export()
{
    if (s_fakes[N].pExports != nullptr)
        CMRegisterAPI(s_fakes[N].pExports, nullptr, s_fakes[N].externalExports, s_fakes[N].cmpId);
    return ERR_OK;
}

template <int N>
RTS_RESULT Import()
{
    // Counted before onImport runs, so the callback already sees its own import in the count;
    // importResult is read afterwards, so the callback can still change it.
    s_fakes[N].imports++;
    if (s_fakes[N].onImport)
        s_fakes[N].onImport();
    return s_fakes[N].importResult;
}

RTS_UI32 Version()
{
    return RTS_MAKE_VERSION(1, 2, 3, 4);
}

template <int N>
RTS_RESULT Entry(COMPONENT_INIT_RECORD *p)
{
    // A failing entry returns before it writes anything to the record.
    if (s_fakes[N].entryResult != ERR_OK)
        return s_fakes[N].entryResult;
    p->CmpId = s_fakes[N].cmpId;
    p->pfHookFunction = s_fakes[N].bHasHook ? Hook<N> : nullptr;
    p->pfExportFunctions = Export<N>;
    p->pfImportFunctions = Import<N>;
    p->pfGetVersion = Version;
    p->pfCreateInstance = s_fakes[N].pfCreateInstance;
    p->pfDeleteInstance = s_fakes[N].pfDeleteInstance;
    return ERR_OK;
}

template <int... N>
constexpr std::array<PF_COMPONENT_ENTRY, sizeof...(N)> MakeEntries(std::integer_sequence<int, N...>)
{
    // Expands to Entry<0>, Entry<1> and so on up to Entry<kMaxFakes - 1>, so array position and
    // slot index agree.
    return {Entry<N>...};
}

const auto s_entries = MakeEntries(std::make_integer_sequence<int, kMaxFakes>{});

} // namespace

FakeConfig &Fake(int index)
{
    return s_fakes[index];
}

std::vector<HookCall> &Calls()
{
    return s_calls;
}

void Reset()
{
    std::lock_guard<std::mutex> lock(s_lock);
    for (FakeConfig &f : s_fakes)
        f = FakeConfig();
    s_calls.clear();
}

PF_COMPONENT_ENTRY FakeEntry(int index)
{
    return s_entries[static_cast<size_t>(index)];
}

std::vector<RTS_UI32> HooksOf(const std::string &component)
{
    std::lock_guard<std::mutex> lock(s_lock);
    std::vector<RTS_UI32> hooks;
    for (const HookCall &c : s_calls)
        if (c.component == component && c.hook != CH_COMM_CYCLE)
            hooks.push_back(c.hook);
    return hooks;
}

int CountOf(const std::string &component, RTS_UI32 hook)
{
    std::lock_guard<std::mutex> lock(s_lock);
    int n = 0;
    for (const HookCall &c : s_calls)
        n += c.component == component && c.hook == hook;
    return n;
}

} // namespace cmtest
