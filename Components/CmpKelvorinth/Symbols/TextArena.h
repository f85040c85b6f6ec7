// A growing block of texts addressed by offset: the texts of one symbol table live in one heap
// block instead of one allocation each; addresses are taken only once the block stops growing.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <new>

class TextArena {
public:
    TextArena() = default;
    ~TextArena() { free(m_pBase); }
    TextArena(const TextArena &) = delete;
    TextArena &operator=(const TextArena &) = delete;

    /* Capacity for n bytes in all. Throws std::bad_alloc. */
    void Reserve(size_t n)
    {
        if (n <= m_capacity)
            return;
        void *p = realloc(m_pBase, n);
        if (p == nullptr)
            throw std::bad_alloc();
        m_pBase = static_cast<char *>(p);
        m_capacity = n;
    }
    /* Room for n more bytes at the end; their offset. Throws std::bad_alloc. */
    size_t Grow(size_t n)
    {
        if (n > m_capacity - m_size) {
            if (n > static_cast<size_t>(-1) / 2 - m_size)
                throw std::bad_alloc();
            size_t want = m_capacity < 4096 ? 4096 : m_capacity * 2;
            while (want - m_size < n)
                want *= 2;
            void *p = realloc(m_pBase, want);
            if (p == nullptr)
                throw std::bad_alloc();
            m_pBase = static_cast<char *>(p);
            m_capacity = want;
        }
        size_t off = m_size;
        m_size += n;
        return off;
    }
    /* A terminated copy of the n bytes at p; its offset. */
    size_t Add(const char *p, size_t n)
    {
        size_t off = Grow(n + 1);
        memcpy(m_pBase + off, p, n);
        m_pBase[off + n] = '\0';
        return off;
    }

    char *At(size_t off) { return m_pBase + off; }
    const char *At(size_t off) const { return m_pBase + off; }
    size_t Size() const { return m_size; }

    void Release()
    {
        free(m_pBase);
        m_pBase = nullptr;
        m_size = m_capacity = 0;
    }

private:
    char *m_pBase = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
