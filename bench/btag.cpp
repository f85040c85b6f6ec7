// The tag writer and reader against msgpack-c packing and unpacking the same structure in the same
// run, with memcpy of the body as the floor: a 64 KiB body of 64-byte blobs, once flat and once
// nested three deep with eight blobs in each innermost level. Prints time ours / time baseline.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <string.h>

#include "BenchRatio.h"
#include "CmpBinTagUtil.h"

namespace {

// Times writing, reading, packing and unpacking on a flat and on a nested layout, next to a plain
// copy of the body. The benchmark bodies are templates over the function that produces the layout,
// so one timing loop serves both shapes. The read and unpack benchmarks build their own input
// before timing starts and so do not depend on which benchmark ran before. They share the global
// buffers, which is why main prepares the blob and the pack buffer first. After the run main finds
// the results by benchmark name and prints the ratios.
constexpr RTS_UI32 kBody = 64 * 1024;
constexpr RTS_UI32 kBlob = 64;
constexpr RTS_UI32 kBlobsPerGroup = 8;
/* A data tag of a 64-byte blob: one id byte and a two-byte size field padded to 4 (content at 4). */
constexpr RTS_UI32 kDataTagSize = 4 + kBlob;
/* A nested group: three complex-tag headers of 4 bytes and eight data tags. */
constexpr RTS_UI32 kGroupSize = 3 * 4 + kBlobsPerGroup * kDataTagSize;
/* As many blobs and groups as fit the body. */
constexpr RTS_UI32 kFlatBlobs = kBody / kDataTagSize;
// 65536 / 556 gives 117 groups, that is 936 blobs in 65052 bytes of tags; the flat form gets 65536
// / 68 = 963 blobs in 65484 bytes. Both counts round down, so neither form outgrows kBody.
constexpr RTS_UI32 kGroups = kBody / kGroupSize;

alignas(8) RTS_UI8 g_tags[kBody + SERVICE_HEADER_SIZE];
alignas(8) RTS_UI8 g_copy[kBody + SERVICE_HEADER_SIZE];
RTS_UI8 g_blob[kBlob];
msgpack_sbuffer g_packed;

/* ---- the tag writer and reader ---- */

RTS_UI32 WriteFlat(BTAG_WRITER *w)
{
    for (RTS_UI32 i = 0; i < kFlatBlobs; ++i)
        BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4, 0, g_blob, kBlob);
    RTS_UI32 size = 0;
    BTagWriterFinish(w, nullptr, &size);
    return size;
}

// Opens the three enclosing tags outermost first and closes them in reverse, so the id given to
// each BTagWriterEndTag is that of the innermost tag still open.
RTS_UI32 WriteNested(BTAG_WRITER *w)
{
    for (RTS_UI32 g = 0; g < kGroups; ++g) {
        BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4, 0);
        BTagWriterStartTag(w, 0x82, BTAG_ALIGN_4, 0);
        BTagWriterStartTag(w, 0x83, BTAG_ALIGN_4, 0);
        for (RTS_UI32 i = 0; i < kBlobsPerGroup; ++i)
            BTagWriteSingleTag(w, 0x02, BTAG_ALIGN_4, 0, g_blob, kBlob);
        BTagWriterEndTag(w, 0x83);
        BTagWriterEndTag(w, 0x82);
        BTagWriterEndTag(w, 0x81);
    }
    RTS_UI32 size = 0;
    BTagWriterFinish(w, nullptr, &size);
    return size;
}

/* Walks every tag of a level, touching each blob; returns the blob bytes seen. */
RTS_UI32 ReadLevel(BTAG_READER *r)
{
    RTS_UI32 seen = 0;
    for (;;) {
        RTS_I32 state = 0;
        // A failed move ends the walk just as the end of the level does, so broken data shows only
        // as a byte count that is too small; BM_Read checks for that.
        if (BTagReaderMoveNext(r, &state) != ERR_OK || state != BTAG_STATE_TAG)
            return seen;
        RTS_I32 isData = 0;
        BTagReaderIsDataTag(r, &isData);
        if (isData) {
            RTS_UI8 *p = nullptr;
            RTS_UI32 n = 0;
            BTagReaderGetContent(r, &p, &n);
            benchmark::DoNotOptimize(p);
            seen += n;
            // Steps over the end of this data tag. Without it the loop would take that end for the
            // end of the level and return after one blob.
            BTagReaderMoveNext(r, &state);
        } else {
            // The reader now stands inside a complex tag. The inner call returns on meeting that
            // tag's end, and this loop goes on with the next sibling.
            seen += ReadLevel(r);
        }
    }
}

/* ---- msgpack-c: one array of the same blobs, or of the same groups as arrays three deep ---- */

void PackFlat(msgpack_packer *pk)
{
    msgpack_pack_array(pk, kFlatBlobs);
    for (RTS_UI32 i = 0; i < kFlatBlobs; ++i) {
        msgpack_pack_bin(pk, kBlob);
        msgpack_pack_bin_body(pk, g_blob, kBlob);
    }
}

void PackNested(msgpack_packer *pk)
{
    // A 64-byte blob packs to 66 bytes and a group to 3 + 8 * 66 = 531, so the whole takes 3 + 117
    // * 531 = 62130 bytes.
    msgpack_pack_array(pk, kGroups);
    for (RTS_UI32 g = 0; g < kGroups; ++g) {
        msgpack_pack_array(pk, 1);
        msgpack_pack_array(pk, 1);
        msgpack_pack_array(pk, kBlobsPerGroup);
        for (RTS_UI32 i = 0; i < kBlobsPerGroup; ++i) {
            msgpack_pack_bin(pk, kBlob);
            msgpack_pack_bin_body(pk, g_blob, kBlob);
        }
    }
}

// Adds up the bin sizes through arrays of any depth; an object of another type counts as 0.
RTS_UI32 WalkObject(const msgpack_object &o)
{
    if (o.type == MSGPACK_OBJECT_BIN) {
        benchmark::DoNotOptimize(o.via.bin.ptr);
        return o.via.bin.size;
    }
    RTS_UI32 seen = 0;
    if (o.type == MSGPACK_OBJECT_ARRAY)
        for (uint32_t i = 0; i < o.via.array.size; ++i)
            seen += WalkObject(o.via.array.ptr[i]);
    return seen;
}

/* ---- benchmarks ---- */

void BM_Memcpy(benchmark::State &state)
{
    for (auto _ : state) {
        memcpy(g_copy, g_tags, kBody);
        benchmark::DoNotOptimize(g_copy);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kBody);
}

template <RTS_UI32 (*Write)(BTAG_WRITER *)>
void BM_Write(benchmark::State &state)
{
    RTS_UI32 size = 0;
    for (auto _ : state) {
        BTAG_WRITER w;
        BTagWriterInit(&w, g_tags, sizeof(g_tags));
        size = Write(&w);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}

template <RTS_UI32 (*Write)(BTAG_WRITER *)>
void BM_Read(benchmark::State &state)
{
    BTAG_WRITER w;
    BTagWriterInit(&w, g_tags, sizeof(g_tags));
    RTS_UI32 size = Write(&w);
    RTS_UI32 seen = 0;
    for (auto _ : state) {
        BTAG_READER r;
        BTagReaderInit(&r, g_tags, size);
        seen = ReadLevel(&r);
        benchmark::DoNotOptimize(seen);
    }
    // Flat expects 963 * 64 = 61632 bytes, nested 936 * 64 = 59904. The check stands outside the
    // loop, so it adds nothing to the time.
    if (seen != (Write == WriteFlat ? kFlatBlobs : kGroups * kBlobsPerGroup) * kBlob)
        state.SkipWithError("the reader did not see every blob");
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}

template <void (*Pack)(msgpack_packer *)>
void BM_Pack(benchmark::State &state)
{
    msgpack_packer pk;
    msgpack_packer_init(&pk, &g_packed, msgpack_sbuffer_write);
    for (auto _ : state) {
        // Sets the size back to 0 but keeps the memory, so growing the buffer is paid for in the
        // first iterations only.
        msgpack_sbuffer_clear(&g_packed);
        Pack(&pk);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * g_packed.size);
}

template <void (*Pack)(msgpack_packer *)>
void BM_Unpack(benchmark::State &state)
{
    msgpack_sbuffer_clear(&g_packed);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &g_packed, msgpack_sbuffer_write);
    Pack(&pk);
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    RTS_UI32 seen = 0;
    for (auto _ : state) {
        // Starting again at 0 parses the same message in each iteration, as msgpack_unpack_next
        // moves the offset past what it read.
        size_t off = 0;
        if (msgpack_unpack_next(&result, g_packed.data, g_packed.size, &off) != MSGPACK_UNPACK_SUCCESS) {
            state.SkipWithError("msgpack-c did not unpack its own data");
            break;
        }
        seen = WalkObject(result.data);
        benchmark::DoNotOptimize(seen);
    }
    msgpack_unpacked_destroy(&result);
    if (seen != (Pack == PackFlat ? kFlatBlobs : kGroups * kBlobsPerGroup) * kBlob)
        state.SkipWithError("msgpack-c did not give every blob");
    state.SetBytesProcessed((int64_t)state.iterations() * g_packed.size);
}

BENCHMARK(BM_Memcpy);
// The names given here replace the template spelling and must match the strings main passes to
// PrintRatio.
BENCHMARK_TEMPLATE(BM_Write, WriteFlat)->Name("BM_TagWriteFlat");
BENCHMARK_TEMPLATE(BM_Pack, PackFlat)->Name("BM_MsgpackPackFlat");
BENCHMARK_TEMPLATE(BM_Read, WriteFlat)->Name("BM_TagReadFlat");
BENCHMARK_TEMPLATE(BM_Unpack, PackFlat)->Name("BM_MsgpackUnpackFlat");
BENCHMARK_TEMPLATE(BM_Write, WriteNested)->Name("BM_TagWriteNested");
BENCHMARK_TEMPLATE(BM_Pack, PackNested)->Name("BM_MsgpackPackNested");
BENCHMARK_TEMPLATE(BM_Read, WriteNested)->Name("BM_TagReadNested");
BENCHMARK_TEMPLATE(BM_Unpack, PackNested)->Name("BM_MsgpackUnpackNested");

} // namespace

int main(int argc, char **argv)
{
    memset(g_blob, 0x5A, sizeof(g_blob));
    msgpack_sbuffer_init(&g_packed);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("tag writer / msgpack-c pack, flat", "BM_TagWriteFlat", "BM_MsgpackPackFlat");
    reporter.PrintRatio("tag reader / msgpack-c unpack, flat", "BM_TagReadFlat", "BM_MsgpackUnpackFlat");
    reporter.PrintRatio("tag writer / msgpack-c pack, nested", "BM_TagWriteNested", "BM_MsgpackPackNested");
    reporter.PrintRatio("tag reader / msgpack-c unpack, nested", "BM_TagReadNested", "BM_MsgpackUnpackNested");
    reporter.PrintRatio("tag writer / memcpy, nested", "BM_TagWriteNested", "BM_Memcpy");
    reporter.PrintRatio("tag reader / memcpy, nested", "BM_TagReadNested", "BM_Memcpy");
    reporter.PrintRatio("msgpack-c pack / memcpy, nested", "BM_MsgpackPackNested", "BM_Memcpy");
    reporter.PrintRatio("msgpack-c unpack / memcpy, nested", "BM_MsgpackUnpackNested", "BM_Memcpy");
    msgpack_sbuffer_destroy(&g_packed);
    benchmark::Shutdown();
    return reporter.ExitCode();
}
