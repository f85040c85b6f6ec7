// Node sets (128 node numbers with a counted limit, a special node and an optional lock), their
// methods for application code, and the local configuration write that changes one.
#include "SdoInternal.h"
#include "SysSem.h"

namespace {

bool ValidNode(RTS_UI32 n) { return n >= 1 && n <= SDO_NODESET_MAX_NODE; }
// Node 20 gives (20 - 1) % 16 = 3, so mask 0x0008, in word (20 - 1) / 16 = 1.
RTS_UI16 Bit(RTS_UI32 n) { return static_cast<RTS_UI16>(1u << ((n - 1) % 16)); }
// The node must be valid: for 0 the unsigned subtraction wraps and the index leaves the array.
// IsMember therefore checks the range first.
RTS_UI16 &Word(SDO_NODESET *s, RTS_UI32 n) { return s->ausMembers[(n - 1) / 16]; }
bool IsMember(SDO_NODESET *s, RTS_UI32 n) { return ValidNode(n) && (Word(s, n) & Bit(n)) != 0; }

/* Holds the set's lock, when it has one, for its lifetime. */
class SetLock {
public:
    // The handle is copied once, so the destructor leaves the same semaphore the constructor
    // entered, even if the set's fields change in between.
    explicit SetLock(SDO_NODESET *s) : h_(s->byUseLock && s->hLock != nullptr ? s->hLock : nullptr)
    {
        if (h_ != nullptr)
            SysSemEnter(h_);
    }
    ~SetLock()
    {
        if (h_ != nullptr)
            SysSemLeave(h_);
    }
    SetLock(const SetLock &) = delete;
    SetLock &operator=(const SetLock &) = delete;

private:
    RTS_HANDLE h_;
};

void Raise(RTS_UI8 &count)
{
    // Stops at 255, because a wrap to 0 would make a full set look empty to the limit check.
    if (count < 255)
        count++;
}

/* Runs a membership change of a valid node under the set's lock; done tells whether it changed. */
template <typename F>
void ChangeUnderLock(nodeset_node_struct *p, F change)
{
    if (p == nullptr || p->pInstance == nullptr)
        return;
    // Cleared before the node is checked, so a node out of range reads as not done. With a null
    // instance the record is left unchanged.
    p->bDone = 0;
    if (!ValidNode(p->byNode))
        return;
    SetLock lock(p->pInstance);
    p->bDone = change(p->pInstance, p->byNode) ? 1 : 0;
}

} // namespace

namespace sdo {

RTS_UI16 LocalWrite(SDOTransfer *t)
{
    if (t->usIndex != SDO_LOCAL_NODESET_INDEX) {
        t->ulAbortCode = SDO_ABORT_NO_OBJECT;
        t->usState = 99;
        return SDO_ERR_WRITE;
    }
    const auto *cfg = reinterpret_cast<const SDO_NODESET_CONFIG *>(t->pData);
    // The length is tested first, so the configuration record is read only when the data is large
    // enough to hold it. Run has already refused a null data pointer.
    if (t->ulDataLength < sizeof(SDO_NODESET_CONFIG) || cfg->pNodeSet == nullptr) {
        t->usState = 99;
        return SDO_ERR_PARAMETER;
    }
    SDO_NODESET *s = cfg->pNodeSet;
    SetLock lock(s);
    const RTS_UI16 oldNode = s->usSpecialNode;
    const RTS_UI16 newNode = cfg->usSpecialNode;
    if (oldNode != newNode && s->byCount != 0) {
        const bool bOld = IsMember(s, oldNode);
        const bool bNew = IsMember(s, newNode);
        // The count leaves out the special node, so moving that role shifts the count. With
        // members 5 and 9, special node 5 and count 1, a move to 7 makes 5 count and gives 2; a
        // move to 9 swaps the two and the count stays 1.
        if (oldNode != 0 && newNode != 0) {
            if (bNew && !bOld)
                s->byCount--;
            else if (bOld && !bNew)
                Raise(s->byCount);
        } else if (oldNode != 0) {
            if (bOld)
                Raise(s->byCount);
        } else if (bNew) {
            s->byCount--;
        }
    }
    s->usSpecialNode = newNode;
    // A lower limit removes no members; it only holds back later activations. A limit of 0 lifts
    // the restriction.
    s->byLimit = cfg->byLimit;
    t->usState = SDO_STATE_DONE;
    return SDO_OK;
}

} // namespace sdo

extern "C" {

void nodeset__main(nodeset_main_struct *) {}
void nodeset__fb_reinit(nodeset_fb_reinit_struct *) {}

void nodeset__fb_init(nodeset_fb_init_struct *p)
{
    if (p == nullptr || p->pInstance == nullptr)
        return;
    SDO_NODESET *s = p->pInstance;
    for (RTS_UI16 &w : s->ausMembers)
        w = 0;
    s->byLimit = 0;
    s->byCount = 0;
    s->usSpecialNode = 0;
    // Any earlier handle is overwritten here without being deleted, so a set in use needs
    // nodeset__fb_exit first.
    s->hLock = nullptr;
    s->byUseLock = p->bUseLock;
    if (p->bUseLock) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSemCreate(&r);
        // SetLock and nodeset__fb_exit test for null, so the invalid handle is turned into null.
        s->hLock = h != RTS_INVALID_HANDLE ? h : nullptr;
    }
}

void nodeset__fb_exit(nodeset_fb_exit_struct *p)
{
    if (p == nullptr || p->pInstance == nullptr || p->pInstance->hLock == nullptr)
        return;
    SysSemDelete(p->pInstance->hLock);
    // Makes a second exit do nothing and stops SetLock from entering a deleted semaphore.
    p->pInstance->hLock = nullptr;
}

void nodeset__activate(nodeset_node_struct *p)
{
    ChangeUnderLock(p, [](SDO_NODESET *s, RTS_UI8 node) {
        const bool bSpecial = node == s->usSpecialNode;
        // The special node is exempt from the limit and is not counted. With limit 2 and count 2,
        // node 7 is refused while the special node still gets in. A node that is already a member
        // answers not done.
        if ((s->byLimit != 0 && s->byCount >= s->byLimit && !bSpecial) || IsMember(s, node))
            return false;
        Word(s, node) |= Bit(node);
        if (!bSpecial)
            Raise(s->byCount);
        return true;
    });
}

void nodeset__deactivate(nodeset_node_struct *p)
{
    ChangeUnderLock(p, [](SDO_NODESET *s, RTS_UI8 node) {
        if (!IsMember(s, node))
            return false;
        Word(s, node) &= static_cast<RTS_UI16>(~Bit(node));
        // The test for a positive count keeps the 8-bit value from wrapping to 255.
        if (node != s->usSpecialNode && s->byCount > 0)
            s->byCount--;
        return true;
    });
}

void nodeset__isactive(nodeset_node_struct *p)
{
    if (p == nullptr || p->pInstance == nullptr)
        return;
    p->bDone = IsMember(p->pInstance, p->byNode) ? 1 : 0;
}

} // extern "C"
