// A session on a fake connection with the controller and variable services started, in a working
// directory whose symbol folder holds a generated symbol configuration of INT variables v0..vN-1
// and a STRING s; requests of groups 5 and 6 are dispatched as the session task does, and the
// queued answers are taken apart.
#pragma once

#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "../support/KelvorinthEnv.h"
#include "../support/TempDir.h"
#include "CloudRequestBuilder.h"
#include "CmpKelvorinth.h"
#include "EdgeGatewayInternal.h"
#include "EdgePlcServices.h"
#include "EdgeSession.h"
#include "EdgeVarLists.h"
#include "wire/EdgePacketHeader.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ctltest {

using cloudreq::Bytes;
using cloudreq::TagList;

/* A symbol configuration of n INT variables and one STRING(80). */
inline std::string SymbolFile(int n)
{
    // For n = 2 the node list holds v0, v1 and then s; n = 0 leaves s alone. The node types T_INT
    // and T_STRING are declared in the type list below, so a variable of a new type needs an entry
    // there too.
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration xmlns=\"\">\n<NodeList>\n";
    for (int i = 0; i < n; ++i)
        s += "<Node name=\"v" + std::to_string(i) + "\" type=\"T_INT\" access=\"ReadWrite\" />\n";
    // The size of 81 is the 80 characters of STRING(80) plus the terminating zero.
    s += "<Node name=\"s\" type=\"T_STRING\" access=\"ReadWrite\" />\n</NodeList>\n<TypeList>\n"
         "<TypeSimple name=\"T_INT\" typeclass=\"Int\" iecname=\"INT\" size=\"2\" swapsize=\"2\" />\n"
         "<TypeSimple name=\"T_STRING\" typeclass=\"String\" iecname=\"STRING(80)\" size=\"81\" nativesize=\"1\" />\n"
         "</TypeList>\n</Symbolconfiguration>\n";
    return s;
}

// A drained packet held by value: its tag contents are copies, so it can be examined after the
// EdgePacket is freed.
struct Packet {
    RTS_UI16 usGroup = 0, usKind = 0, usService = 0, usResult = 0;
    RTS_UI32 ulRequestId = 0, ulSessionId = 0, bKeep = 0;
    std::vector<std::pair<RTS_UI32, Bytes>> tags;
    // Finds the first tag with this id, so a repeated tag needs a walk over tags instead. The
    // pointer leads into this Packet and ends with it: keep the result of Call in a variable
    // before asking it for a tag.
    const Bytes *Tag(RTS_UI32 id) const
    {
        for (const auto &t : tags)
            if (t.first == id)
                return &t.second;
        return nullptr;
    }
};

// Low byte first: the bytes 0x34, 0x12 give 0x1234. The caller makes sure that b holds at least o
// + 2 bytes.
inline RTS_UI16 Le16(const Bytes &b, size_t o = 0) { return static_cast<RTS_UI16>(b[o] | (b[o + 1] << 8)); }
inline RTS_UI32 Le32(const Bytes &b, size_t o = 0) { return LeGet32(b.data() + o); }

// Requests go out through Send, and Drain takes what was queued. Call and WaitFor are built on
// these and share seen_, where packets that were not the awaited answer are kept for later checks.
class ControllerServices : public ::testing::Test {
protected:
    static constexpr int kVars = 10;
    /* The symbol file of the controller when a test gives its own (else SymbolFile(nVars)). */
    std::string symbols_;

    void SetUp() override { Start(kVars, 16384); }
    // Reads symbols_, so a test with its own symbol file must fill it before this runs. A failed
    // ASSERT leaves just this function; gtest then skips the test body but still runs TearDown.
    void Start(int nVars, RTS_UI32 ulSendSize)
    {
        start_.Take();
        ASSERT_FALSE(tmp_.Dir().empty());
        // The working directory belongs to the whole process, so the old one is saved for TearDown
        // to return to.
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        ASSERT_EQ(chdir(tmp_.Dir().c_str()), 0);
        mkdir("symbols", 0755);
        tmp_.Write("symbols/plant.xml", symbols_.empty() ? SymbolFile(nVars) : symbols_);
        CmpKelvorinthSetState(CMPKELVORINTH_STATE_RUNNING);
        // TearDown cleans these three up in the opposite order.
        ASSERT_EQ(EdgeCommonInit(), ERR_OK);
        ASSERT_EQ(EdgeSessionsInit(), ERR_OK);
        ASSERT_EQ(EdgeGatewayServiceVarAccessInit(), ERR_OK);
        EdgeGetSettings()->ulMaxSessions = 4;
        conn_.ulSendSize = ulSendSize;
        conn_.hWsClient = RTS_INVALID_HANDLE;
        EdgeSessionIdentifier id = {};
        session_ = EdgeSessionCreate(&id, 600000, &conn_);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override
    {
        // The sessions go first and the counts are read before any cleanup, so an entry that a
        // deleted session failed to release still shows here. EXPECT is used so that the remaining
        // steps run after a failure.
        EXPECT_EQ(EdgeSessionsDeleteAll(), ERR_OK);
        EXPECT_EQ(EdgeVarListsInUse(), 0u);
        const EdgeContainerCounts c = EdgeContainersInUse();
        EXPECT_EQ(c.ulPlcs + c.ulGroups + c.ulRefs + c.ulContexts, 0u);
        EXPECT_EQ(EdgeGatewayServiceVarAccessCleanup(), ERR_OK);
        EXPECT_EQ(EdgeSessionsCleanup(), ERR_OK);
        EXPECT_EQ(EdgeCommonCleanup(), ERR_OK);
        CmpKelvorinthSetState(CMPKELVORINTH_STATE_STARTUP);
        EXPECT_EQ(chdir(oldCwd_), 0);
        if (start_.Taken())
            start_.ExpectAllBack();
    }

    /* Dispatches one request of the group as the session task does. */
    RTS_RESULT Send(RTS_UI16 usGroup, RTS_UI16 usService, const TagList &tags, RTS_UI32 ulRequestId = 77)
    {
        RTS_RESULT r = ERR_FAILED;
        EdgePacket *p = EdgePacketGet(200000, &r);
        BTAG_WRITER w;
        EdgePacketPrepareSending(p, usGroup, EDGE_KIND_REQUEST, usService, session_->ulSessionId, 0, 0, ulRequestId, &w);
        for (const auto &[id, content] : tags) {
            BTagWriterStartTag(&w, id, 4, 0);
            BTagWriterAppendBlob(&w, content.data(), static_cast<RTS_UI32>(content.size()));
            // Pads with zeros to a multiple of four before the tag is ended. The content of
            // ParamStr("Project", "plant.xml") has 10 + 4 + 12 = 26 bytes and so gets two more.
            BTagWriterAppendFillBytes(&w, 0, 4);
            BTagWriterEndTag(&w, id);
        }
        EdgePacketFinish(p, &w, 0);
        // The request is handled on the calling thread, and the packet stays with this method,
        // which frees it whatever the result is.
        r = EdgeGatewayHandleService(nullptr, session_, p);
        EdgePacketFree(p);
        return r;
    }
    /* Every packet queued so far, taken apart. */
    std::vector<Packet> Drain()
    {
        std::vector<Packet> out;
        while (EdgePacket *p = EdgeSessionGetNextTxPacket(session_, nullptr)) {
            out.push_back(Parse(p));
            EdgePacketFree(p);
        }
        return out;
    }
    /* Waits (bounded) until a packet that pred accepts was queued; all drained packets are kept. */
    template <typename F> bool WaitFor(F &&pred, int ms = 5000)
    {
        // One pass every 20 ms: the default of 5000 gives 251 passes, and ms = 0 still looks once.
        for (int waited = 0; waited <= ms; waited += 20) {
            for (const Packet &p : Drain())
                seen_.push_back(p);
            // Searches the older packets as well, since nothing here clears seen_. To wait for a
            // second packet of the same kind, clear seen_ first or make pred stricter.
            for (const Packet &p : seen_)
                if (pred(p))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    /* The one answer a request got at once; notifications queued meanwhile go to seen_. */
    Packet Call(RTS_UI16 usGroup, RTS_UI16 usService, const TagList &tags, RTS_UI32 ulRequestId = 77)
    {
        Send(usGroup, usService, tags, ulRequestId);
        std::vector<Packet> answers;
        for (Packet &p : Drain()) {
            // The request id is not compared, so an answer left in the queue by an earlier Send of
            // the same service would count as a second one and fail the check below.
            if (p.usKind == EDGE_KIND_RESPONSE && p.usGroup == usGroup && p.usService == usService)
                answers.push_back(p);
            else
                seen_.push_back(p);
        }
        EXPECT_EQ(answers.size(), 1u);
        // Without an answer the caller gets an empty Packet with result 0, beside the failure
        // already recorded.
        return answers.empty() ? Packet{} : answers.front();
    }
    static Packet Parse(EdgePacket *p)
    {
        Packet out;
        const RTS_UI8 *h = p->pData;
        out.usGroup = LeGet16(h + offsetof(EdgePacketHeader, usServiceGroup));
        const RTS_UI16 usWord = LeGet16(h + offsetof(EdgePacketHeader, usServiceId));
        // One header word carries both the packet kind and the service number; the masks separate
        // them.
        out.usKind = usWord & EDGE_KIND_MASK;
        out.usService = usWord & EDGE_SERVICE_MASK;
        out.usResult = LeGet16(h + offsetof(EdgePacketHeader, usResult));
        out.ulRequestId = LeGet32(h + offsetof(EdgePacketHeader, ulRequestId));
        out.ulSessionId = LeGet32(h + offsetof(EdgePacketHeader, ulSessionId));
        out.bKeep = p->bKeep;
        EdgePacketHeader *ph = nullptr;
        BTAG_READER reader;
        // The header fields are already filled here, so a packet whose body cannot be parsed still
        // shows its group, service and result, with no tags.
        if (EdgePacketParse(p, &ph, &reader) != ERR_OK)
            return out;
        std::vector<EdgeTag> tags;
        EdgeReadRequestTags(&reader, tags);
        for (const EdgeTag &t : tags)
            out.tags.emplace_back(t.ulId, Bytes(t.pContent, t.pContent + t.ulSize));
        return out;
    }

    /* Tags of a simulated controller with the generated symbol file. */
    static TagList Controller(RTS_UI64 ullRef, const std::string &project = "plant.xml", RTS_UI32 ulTimeout = 5000, RTS_UI32 ulTries = 3)
    {
        using namespace cloudreq;
        // Tag 6 appears once per parameter. The symbol path is relative and is found because Start
        // changed into the temporary directory.
        return {{4, U64(ullRef)},
                {5, PlcConfigTag(6, ulTimeout, ulTries, 0, 20000)},
                {6, ParamStr("SymbolFilePath", "symbols/")},
                {6, ParamStr("Project", project)}};
    }
    static TagList Join(std::initializer_list<TagList> parts)
    {
        // Order and repeated ids are kept: joining two Controller lists gives eight tags, in which
        // each controller begins with its tag 4.
        TagList all;
        for (const TagList &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    RTS_UI16 AddPlcs(const TagList &tags) { return Call(EDGE_SG_PLC_MANAGEMENT, EDGE_SV_ADD_PLCS, tags).usResult; }
    EdgePlc *Plc(RTS_UI64 ullRef) { return EdgeSessionFindPlc(session_, ullRef); }
    // Counts instead of looking up, so that a test can tell a duplicate group from a single one.
    size_t Groups(RTS_UI64 ullRef)
    {
        size_t n = 0;
        for (EdgeGroup *g = session_->Groups.First(); g != nullptr; g = EdgeList<EdgeGroup>::Next(g))
            n += g->GroupReference == ullRef ? 1 : 0;
        return n;
    }

    support::StartPoint start_;
    TempDir tmp_{"edgectl"};
    char oldCwd_[4096] = {};
    EdgeConnection conn_ = {};
    EdgeSession *session_ = nullptr;
    std::vector<Packet> seen_;
};

} // namespace ctltest
