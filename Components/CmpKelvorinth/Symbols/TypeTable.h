// The client library's type codes, the table of IEC type names with their ids, and the small
// case-insensitive hash table that holds them.
#pragma once

#include "RtsTypes.h"

/* Type ids of the IEC elementary types (low 16 bits of a type code). */
#define IEC_TYPE_BOOL 0u
#define IEC_TYPE_SINT 1u
#define IEC_TYPE_USINT 2u
#define IEC_TYPE_BYTE 3u
#define IEC_TYPE_INT 4u
#define IEC_TYPE_UINT 5u
#define IEC_TYPE_WORD 6u
#define IEC_TYPE_DINT 7u
#define IEC_TYPE_UDINT 8u
#define IEC_TYPE_DWORD 9u
#define IEC_TYPE_REAL 10u
#define IEC_TYPE_LREAL 11u
#define IEC_TYPE_TIME 12u
#define IEC_TYPE_STRING 13u
#define IEC_TYPE_DATE 15u
#define IEC_TYPE_TOD 16u
#define IEC_TYPE_DT 17u
#define IEC_TYPE_NONE 19u /* a type text that is not recognised */
#define IEC_TYPE_LINT 20u
#define IEC_TYPE_ULINT 21u
#define IEC_TYPE_LTIME 22u
#define IEC_TYPE_WSTRING 23u
#define IEC_TYPE_LWORD 24u
#define IEC_TYPE_BIT 25u

/* Flag bits above the type id. */
#define TYPE_FLAG_STRUCT 0x10000u
#define TYPE_FLAG_ARRAY 0x20000u
#define TYPE_FLAG_POINTER 0x40000u
#define TYPE_FLAG_ENUM 0x80000u
#define TYPE_CLASS_MASK 0xFFFF0000u
#define TYPE_ID_MASK 0xFFFFu

#define TYPE_TABLE_BUCKETS 37

/* What a hash table holds; the table destroys it through its virtual destructor. */
class HashContent {
public:
    virtual ~HashContent() = default;
    /* Told the address of the stored key once the content is in the table. */
    virtual void SetKey(const char *pszKey) { (void)pszKey; }
};

/* A type-table entry: the type id of one name. */
class HashVarType : public HashContent {
public:
    explicit HashVarType(RTS_UI64 ulTypeId) : m_ulTypeId(ulTypeId) {}
    RTS_UI64 GetTypeId() const { return m_ulTypeId; }

private:
    RTS_UI64 m_ulTypeId;
};

/* Buckets of chained nodes; names compare without regard to case. */
class HashTable {
public:
    HashTable() = default;
    ~HashTable() { Free(); }
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;

    /* 1 when the bucket array was made. */
    int Create(RTS_I32 iBuckets);
    /* The content when inserted; null without buckets or for a name already present (the given
       content is destroyed then). */
    HashContent *Insert(const char *pszName, HashContent *pContent);
    HashContent *Find(const char *pszName) const;
    const char *FindKey(const char *pszName) const;
    /* 1 when found and removed (its content destroyed when bDestroy is set). */
    int Remove(const char *pszName, int bDestroy);
    void Free();
    void Destroy() { Free(); }

    RTS_I32 Hash(const char *pszName) const;
    RTS_I32 HashN(const char *pszName, RTS_SIZE n) const;
    RTS_I32 GetBucketCount() const { return m_iBuckets; }

private:
    struct Node {
        char *pszKey;
        HashContent *pContent;
        Node *pNext;
    };
    Node *FindNode(const char *pszName) const;

    RTS_I32 m_iBuckets = 0;
    Node **m_ppBuckets = nullptr;
};

/* Creates the table with 37 buckets and the 25 IEC names. */
void InitTypeTable(HashTable *pTable);
/* The type code of a type text (never fails: unknown texts give 19). */
RTS_UI64 GetTypeId(const HashTable *pTable, const char *pszType, RTS_UI64 ulSize);
