// What symbol files cost their readers per byte of input: processor time and peak memory of the
// binary readers (simulation and legacy symbol layer) and the XML reader (simulation and monitoring)
// on files built to cost much (empty type slots, empty variable records, one long type text for
// many variables, thousands of enumerations with long names, deeply nested data; XML documents of
// deeply nested variables, of many distinct element names side by side, of many distinct attribute
// names, of bare variables and of one long item) and on realistic programs. Each parse runs in a fresh process of its own, so its peak resident memory is its own;
// the time is set against a copy of as many bytes (memcpy) and printed per byte, with the peak
// memory per byte of input (aim: at most 4, the file's image included where the reader holds one;
// the nested configuration is a small file whose figures per byte are only its fixed costs).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpMemPool.h"
#include "PLCComSim.h"
#include "SymbolListMan.h"
#include "XmlSymbolParser.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

/* Inputs of about this size: large enough that fixed costs vanish, small enough for a quick run;
   SYMCOST_MB sets another (the sizes of the reported shapes: 67). */
size_t g_inputBytes = 16u << 20;

std::string g_dir;

template <class T>
void Put(std::vector<RTS_UI8> &out, T v)
{
    const RTS_UI8 *p = reinterpret_cast<const RTS_UI8 *>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

/* A binary symbol file: the 32-byte header, a type section and a variable section, each block's
   length patched in once its records are written. */
class SdbFile {
public:
    SdbFile()
    {
        for (RTS_UI64 v : std::initializer_list<RTS_UI64>{1ull, 32ull, 1ull, 7ull})
            Put<RTS_UI64>(f_, v);
    }
    void Block(RTS_UI64 kind, RTS_UI64 count)
    {
        Close();
        at_ = f_.size();
        for (RTS_UI64 v : std::initializer_list<RTS_UI64>{kind, 0ull, 0ull, count})
            Put<RTS_UI64>(f_, v);
    }
    void Type(RTS_UI64 cls, RTS_UI64 size, const std::string &name)
    {
        const RTS_UI16 n = static_cast<RTS_UI16>(name.size() + 1);
        for (RTS_UI64 v : std::initializer_list<RTS_UI64>{4ull, static_cast<RTS_UI64>(34 + n), cls, size})
            Put<RTS_UI64>(f_, v);
        Put<RTS_UI16>(f_, n);
        f_.insert(f_.end(), name.begin(), name.end());
        f_.push_back(0);
    }
    /* A record of another kind, of the given length. */
    void Other(RTS_UI64 len)
    {
        for (RTS_UI64 v : std::initializer_list<RTS_UI64>{99ull, len})
            Put<RTS_UI64>(f_, v);
        f_.resize(f_.size() + (len > 16 ? len - 16 : 0));
    }
    void Var(const std::string &name, RTS_UI64 type, RTS_UI64 offset)
    {
        const RTS_UI16 n = static_cast<RTS_UI16>(name.size() + 1);
        for (RTS_UI64 v : std::initializer_list<RTS_UI64>{5ull, static_cast<RTS_UI64>(46 + n), type, 0ull})
            Put<RTS_UI64>(f_, v);
        Put<RTS_UI16>(f_, 'b');
        Put<RTS_UI16>(f_, 1);
        Put<RTS_UI64>(f_, offset);
        Put<RTS_UI16>(f_, n);
        f_.insert(f_.end(), name.begin(), name.end());
        f_.push_back(0);
    }
    size_t Size() const { return f_.size(); }
    std::vector<RTS_UI8> Take()
    {
        Close();
        return std::move(f_);
    }

private:
    void Close()
    {
        if (at_ == 0)
            return;
        const RTS_UI64 len = f_.size() - at_;
        memcpy(f_.data() + at_ + 8, &len, 8);
        at_ = 0;
    }
    std::vector<RTS_UI8> f_;
    size_t at_ = 0;
};

/* Type slots that are no types: 16 bytes each for the legacy layer, a whole type head for the
   simulation (which skips another kind from the end of its head). */
std::vector<RTS_UI8> EmptyTypeSlots(RTS_UI64 slotBytes)
{
    SdbFile f;
    const RTS_UI64 n = g_inputBytes / slotBytes;
    f.Block(2, n + 1);
    f.Type(2, 2, "INT");
    for (RTS_UI64 i = 0; i < n; i++)
        f.Other(slotBytes == 16 ? 16 : 0);
    f.Block(3, 1);
    f.Var("v", 0, 0);
    return f.Take();
}

/* Variable records that are no variables, 16 bytes each. */
std::vector<RTS_UI8> EmptyVariableRecords()
{
    SdbFile f;
    f.Block(2, 1);
    f.Type(2, 2, "INT");
    const RTS_UI64 n = g_inputBytes / 16;
    f.Block(3, n);
    for (RTS_UI64 i = 0; i < n; i++)
        f.Other(16);
    return f.Take();
}

/* Variables of short names, all of one type whose text is about 790 bytes. */
std::vector<RTS_UI8> OneLongTypeText()
{
    SdbFile f;
    f.Block(2, 1);
    f.Type(2, 2, std::string(790, 'T'));
    const RTS_UI64 n = g_inputBytes / 54;
    f.Block(3, n);
    char name[16];
    for (RTS_UI64 i = 0; i < n; i++) {
        snprintf(name, sizeof(name), "v%06llu", static_cast<unsigned long long>(i % 1000000));
        f.Var(name, 0, i * 2);
    }
    return f.Take();
}

/* A program: names of some 40 characters over a handful of types. */
std::vector<RTS_UI8> RealisticBinary()
{
    SdbFile f;
    const char *types[] = {"INT", "BOOL", "REAL", "DINT", "STRING(80)"};
    const RTS_UI64 sizes[] = {2, 1, 4, 4, 81};
    f.Block(2, 5);
    for (int t = 0; t < 5; t++)
        f.Type(2, sizes[t], types[t]);
    const RTS_UI64 n = g_inputBytes / 90;
    f.Block(3, n);
    for (RTS_UI64 i = 0; i < n; i++)
        f.Var("Application.Station" + std::to_string(i % 97) + ".Axis" + std::to_string(i % 1000) + ".Value" + std::to_string(i),
              i % 5, i * 4);
    return f.Take();
}

/* 20,000 enumerations of 200-character names on a base type named last, and one variable. */
std::string ManyEnums()
{
    const std::string pad(190, 'e');
    std::string text = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>";
    char id[16];
    for (int i = 0; i < 20000; i++) {
        snprintf(id, sizeof(id), "%010d", i);
        text += "<TypeUserDef name=\"E_" + pad + id + "\" iecname=\"E_" + pad + id + "\" size=\"2\" typeclass=\"Enum\" basetype=\"E_" +
                pad + "INTEGERTYP\"><UserDefElement iecname=\"One\" enumvalue=\"1\"/></TypeUserDef>\n";
    }
    return text + "<TypeSimple name=\"e_" + pad + "integertyp\" iecname=\"INT\" size=\"2\"/></TypeList><NodeList>" +
           "<Node name=\"v\" type=\"E_" + pad + "0000000000\" access=\"ReadWrite\" area=\"0\" offset=\"0\"/>" +
           "</NodeList></Symbolconfiguration>\n";
}

/* An array of 40 structures of ten strings of a million characters: 400 MB of value memory. */
std::string NestedData()
{
    std::string members;
    for (int i = 0; i < 10; i++)
        members += "<UserDefElement iecname=\"s" + std::to_string(i) + "\" type=\"T_S\" compileroffset=\"" +
                   std::to_string(i * 1000001) + "\"/>";
    return "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
           "<TypeSimple name=\"T_S\" iecname=\"STRING(1000000)\" size=\"1000001\"/>"
           "<TypeUserDef name=\"ST_Ten\" iecname=\"ST_Ten\" size=\"10000010\">" +
           members +
           "</TypeUserDef><TypeArray name=\"T_BIG\" iecname=\"ARRAY [0..39] OF ST_Ten\" size=\"400000400\" basetype=\"ST_Ten\">"
           "<ArrayDim minrange=\"0\" maxrange=\"39\"/></TypeArray></TypeList><NodeList>"
           "<Node name=\"big\" type=\"T_BIG\" access=\"ReadWrite\" area=\"0\" offset=\"0\"/></NodeList></Symbolconfiguration>\n";
}

const char *const kXmlHead = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
                              "<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\"/></TypeList><NodeList>";
const char *const kXmlTail = "</NodeList></Symbolconfiguration>\n";

/* Variables each inside the one before, as deep as the size allows. */
std::string DeepNodes()
{
    const std::string open = "<Node name=\"n\" type=\"T_INT\" access=\"Read\">", close = "</Node>";
    const size_t n = g_inputBytes / (open.size() + close.size());
    std::string text = kXmlHead;
    text.reserve(g_inputBytes + 256);
    for (size_t i = 0; i < n; i++)
        text += open;
    for (size_t i = 0; i < n; i++)
        text += close;
    return text + kXmlTail;
}

/* Empty elements side by side, each of a name of its own. */
std::string WideNames()
{
    std::string text = kXmlHead;
    text.reserve(g_inputBytes + 256);
    char item[24];
    for (size_t i = 0; text.size() < g_inputBytes; i++)
        text.append(item, static_cast<size_t>(snprintf(item, sizeof(item), "<e%07zu/>", i)));
    return text + kXmlTail;
}

/* Variables of fifty further attributes each, every attribute of a name of its own. */
std::string ManyAttributeNames()
{
    std::string text = kXmlHead;
    text.reserve(g_inputBytes + 4096);
    char att[24];
    for (size_t i = 0; text.size() < g_inputBytes;) {
        text += "<Node name=\"v" + std::to_string(i) + "\" type=\"T_INT\" access=\"Read\"";
        for (int a = 0; a < 50; a++, i++)
            text.append(att, static_cast<size_t>(snprintf(att, sizeof(att), " a%zu=\"\"", i)));
        text += "/>";
    }
    return text + kXmlTail;
}

/* Variables as short as a node can be written. */
std::string BareNodes()
{
    std::string text = kXmlHead;
    text.reserve(g_inputBytes + 256);
    while (text.size() < g_inputBytes)
        text += "<Node name=\"v\" type=\"T_INT\" access=\"Read\"/>";
    return text + kXmlTail;
}

/* One variable whose name is the whole file. */
std::string OneLongItem()
{
    return kXmlHead + std::string("<Node name=\"") + std::string(g_inputBytes, 'x') + "\" type=\"T_INT\" access=\"Read\"/>" +
           kXmlTail;
}

/* A program of 100,000 variables in folders, some arrays and structures. */
std::string RealisticXml()
{
    std::string text = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
                       "<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\"/><TypeSimple name=\"T_REAL\" iecname=\"REAL\" size=\"4\"/>"
                       "<TypeUserDef name=\"ST_Axis\" iecname=\"ST_Axis\" size=\"8\">"
                       "<UserDefElement iecname=\"rPos\" type=\"T_REAL\" compileroffset=\"0\"/>"
                       "<UserDefElement iecname=\"rVel\" type=\"T_REAL\" compileroffset=\"4\"/></TypeUserDef>"
                       "<TypeArray name=\"T_ARR\" iecname=\"ARRAY [0..9] OF INT\" size=\"20\" basetype=\"T_INT\">"
                       "<ArrayDim minrange=\"0\" maxrange=\"9\"/></TypeArray></TypeList><NodeList>";
    for (int f = 0; f < 100; f++) {
        text += "<Node name=\"Application\"><Node name=\"GVL" + std::to_string(f) + "\">\n";
        for (int v = 0; v < 1000; v++) {
            const int i = f * 1000 + v;
            const char *type = i % 100 == 0 ? "T_ARR" : i % 10 == 0 ? "ST_Axis" : "T_INT";
            text += "<Node name=\"var" + std::to_string(v) + "\" type=\"" + type + "\" access=\"ReadWrite\" area=\"0\" offset=\"" +
                    std::to_string(i * 20) + "\"/>\n";
        }
        text += "</Node></Node>";
    }
    return text + "</NodeList></Symbolconfiguration>\n";
}

enum class Reader { Simulation, Legacy, XmlSimulation, XmlMonitoring };

double ThreadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/* Resident memory now and at its peak, in bytes. */
void Resident(RTS_UI64 *pNow, RTS_UI64 *pPeak)
{
    *pNow = *pPeak = 0;
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned long long kb = 0;
        if (sscanf(line, "VmRSS: %llu kB", &kb) == 1)
            *pNow = kb * 1024;
        else if (sscanf(line, "VmHWM: %llu kB", &kb) == 1)
            *pPeak = kb * 1024;
    }
    fclose(f);
}

struct Cost {
    double seconds = -1;
    double bytesPerByte = 0;
    bool loaded = false;
};

/* Parses the file: processor time, whether it loaded, and the growth of the peak resident memory
   (the image read from the file included) per byte of the file. Run in a fresh process of its own
   (ParseInChild), whose peak is its own. */
Cost Parse(Reader reader, const std::string &path, size_t size)
{
    RTS_UI64 base = 0, peak = 0;
    Resident(&base, &peak);
    Cost c;
    const double t0 = ThreadCpu();
    if (reader == Reader::Simulation || reader == Reader::Legacy) {
        std::vector<RTS_UI8> image(size);
        FILE *f = fopen(path.c_str(), "rb");
        const bool read = f != nullptr && fread(image.data(), 1, size, f) == size;
        if (f != nullptr)
            fclose(f);
        if (read && reader == Reader::Simulation) {
            CPLCComSim sim(nullptr, nullptr, nullptr);
            SdbSymbolInfo info{};
            c.loaded = sim.ParseBinarySymFile(image.data(), size, &info, nullptr) != 0;
            SdbSymbolInfoFree(&info);
        } else if (read) {
            SYMYOVA_SYMBOL_LIST list = {};
            c.loaded = SymbolListMan::ParseBinarySymFile(image.data(), size, &list);
            SymbolListMan::ReleaseSymbols(&list);
        }
    } else {
        CXmlSymbolParser p(path.c_str(), reader == Reader::XmlMonitoring ? 1 : 0, 0, 0);
        SymbolEntry *syms = nullptr;
        PlcTypeDesc *types = nullptr;
        RTS_UI64 n = 0, nt = 0, total = 0;
        char **addrs = nullptr;
        c.loaded = p.Parse(&syms, &n, &types, &nt, nullptr, nullptr, &addrs, &total) == 0;
        p.FreeTypeList();
        p.FreeNodeList();
    }
    c.seconds = ThreadCpu() - t0;
    RTS_UI64 now = 0;
    Resident(&now, &peak);
    c.bytesPerByte = peak > base ? static_cast<double>(peak - base) / static_cast<double>(size) : 0;
    return c;
}

/* Runs Parse in a fresh copy of this program ("--parse <reader> <file> <size>"), which prints its
   figures on one line. */
Cost ParseInChild(Reader reader, const std::string &path, size_t size)
{
    const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --parse " + std::to_string(static_cast<int>(reader)) +
                            " '" + path + "' " + std::to_string(size);
    Cost c;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return c;
    int loaded = 0;
    if (fscanf(f, "%lf %d %lf", &c.seconds, &loaded, &c.bytesPerByte) != 3)
        c.seconds = -1;
    c.loaded = loaded != 0;
    if (pclose(f) != 0)
        c.seconds = -1;
    return c;
}

struct Shape {
    const char *name;
    Reader reader;
    std::string file;
    size_t size;
    Cost cost; /* of its last run */
};
std::vector<Shape> g_shapes;

void Write(const std::string &name, const void *p, size_t n)
{
    std::ofstream(g_dir + "/" + name, std::ios::binary).write(static_cast<const char *>(p), static_cast<std::streamsize>(n));
}

void AddBinary(const char *name, Reader reader, const std::vector<RTS_UI8> &f)
{
    Write(name, f.data(), f.size());
    g_shapes.push_back({name, reader, g_dir + "/" + name, f.size(), Cost{}});
}

void AddXml(const char *name, Reader reader, const std::string &text)
{
    Write(name, text.data(), text.size());
    g_shapes.push_back({name, reader, g_dir + "/" + name, text.size(), Cost{}});
}

void BM_Read(benchmark::State &state, Shape *s)
{
    Cost c;
    for (auto _ : state) {
        c = ParseInChild(s->reader, s->file, s->size);
        if (c.seconds < 0) {
            state.SkipWithError("child failed");
            break;
        }
        state.SetIterationTime(c.seconds);
    }
    state.counters["ns_per_byte"] = c.seconds * 1e9 / static_cast<double>(s->size);
    state.counters["peak_bytes_per_byte"] = c.bytesPerByte;
    state.counters["loaded"] = c.loaded ? 1 : 0;
    state.counters["MB"] = static_cast<double>(s->size) / 1e6;
    s->cost = c;
}

/* The baseline: copying the same number of bytes. */
void BM_Copy(benchmark::State &state)
{
    std::vector<char> a(g_inputBytes, 1), b(g_inputBytes);
    for (auto _ : state) {
        const double t0 = ThreadCpu();
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        state.SetIterationTime(ThreadCpu() - t0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--parse") == 0) {
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        const Cost c = Parse(static_cast<Reader>(atoi(argv[2])), argv[3], static_cast<size_t>(strtoull(argv[4], nullptr, 10)));
        printf("%.9f %d %.6f\n", c.seconds, c.loaded ? 1 : 0, c.bytesPerByte);
        return 0;
    }
    char tmpl[] = "/tmp/symcostbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    if (const char *mb = getenv("SYMCOST_MB"))
        g_inputBytes = static_cast<size_t>(atoi(mb) > 0 ? atoi(mb) : 16) << 20;
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    AddBinary("slots16.sdb", Reader::Legacy, EmptyTypeSlots(16));
    AddBinary("slots34.sdb", Reader::Simulation, EmptyTypeSlots(34));
    const std::vector<RTS_UI8> records = EmptyVariableRecords(), text = OneLongTypeText(), program = RealisticBinary();
    AddBinary("records_sim.sdb", Reader::Simulation, records);
    AddBinary("records_legacy.sdb", Reader::Legacy, records);
    AddBinary("longtext_sim.sdb", Reader::Simulation, text);
    AddBinary("longtext_legacy.sdb", Reader::Legacy, text);
    AddBinary("program_sim.sdb", Reader::Simulation, program);
    AddBinary("program_legacy.sdb", Reader::Legacy, program);
    const std::string enums = ManyEnums(), xml = RealisticXml();
    AddXml("enums_sim.xml", Reader::XmlSimulation, enums);
    AddXml("enums_monitoring.xml", Reader::XmlMonitoring, enums);
    AddXml("nested_sim.xml", Reader::XmlSimulation, NestedData());
    AddXml("program_sim.xml", Reader::XmlSimulation, xml);
    AddXml("program_monitoring.xml", Reader::XmlMonitoring, xml);
    AddXml("deep_sim.xml", Reader::XmlSimulation, DeepNodes());
    AddXml("wide_sim.xml", Reader::XmlSimulation, WideNames());
    AddXml("attributes_sim.xml", Reader::XmlSimulation, ManyAttributeNames());
    AddXml("bare_sim.xml", Reader::XmlSimulation, BareNodes());
    AddXml("longitem_sim.xml", Reader::XmlSimulation, OneLongItem());
    for (Shape &s : g_shapes)
        benchmark::RegisterBenchmark((std::string("BM_Read/") + s.name).c_str(), BM_Read, &s)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    benchmark::RegisterBenchmark("BM_Copy", BM_Copy)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.Time("BM_Copy/manual_time");
    /* Per shape: time per byte against a copy of as many bytes, and the peak memory per byte. */
    for (const Shape &s : g_shapes) {
        const double perByte = s.cost.seconds * 1e9 / static_cast<double>(s.size);
        const double copyPerByte = copy * 1e6 / static_cast<double>(g_inputBytes);
        if (s.cost.seconds < 0 || copyPerByte <= 0)
            continue;
        printf("%-24s %7.2f MB %-8s %8.1f ns/byte (%7.0fx a copy)  peak %8.2f bytes/byte (aim: at most 4)\n", s.name,
               static_cast<double>(s.size) / 1e6, s.cost.loaded ? "loaded" : "refused", perByte, perByte / copyPerByte,
               s.cost.bytesPerByte);
    }
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    const int rc = reporter.ExitCode();
    return system(cmd.c_str()) == 0 ? rc : 1;
}
