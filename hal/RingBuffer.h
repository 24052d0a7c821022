// A lock-free ring buffer of bytes for one producer and one consumer, which
// may run in different contexts (an interrupt handler and a thread), and a
// queue of whole fixed-size records on top of it.
//
// One byte always stays free: a buffer of capacity N stores at most N - 1
// bytes, and equal indices mean empty. The producer only ever stores
// write_index (commit), the consumer only read_index (advance); every index
// access is sequentially consistent, and data is copied in before it is
// published and out before its space is released. Nothing allocates or
// blocks. The producer's side of a write (space, commit, write, push) and
// available run from SRAM (ARCH_RAMFUNC), so a receive interrupt can fill a
// queue while the flash is busy.
#pragma once

#include <atomic>
#include <cstdint>

#include "arch.h"

class ByteBuffer {
public:
    // One contiguous piece of the storage.
    struct IoVec {
        uint8_t* ptr = nullptr;
        uint32_t length = 0;
    };

    // Over `size` bytes of caller-owned storage; both indices 0.
    ByteBuffer(uint8_t* storage, uint32_t size);
    // Releases the storage to the heap unless it is external.
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Bytes stored. Either side.
    uint32_t available() const;
    // Bytes that can still be written (capacity - 1 - available). Either side.
    uint32_t space() const;

    // Consumer: releases n bytes; false (nothing changes) if fewer are stored.
    bool advance(uint32_t n);
    // Consumer: the first unread byte and, in n, how many follow it
    // contiguously; nullptr (n = 0) when empty.
    const uint8_t* readptr(uint32_t& n) const;
    // Consumer: up to n stored bytes as one or two pieces; returns the
    // number of pieces (0 when empty or n is 0). Consumes nothing.
    uint32_t peekiovec(IoVec vec[2], uint32_t n) const;
    // Consumer: copies up to n stored bytes to dst; returns how many.
    // Consumes nothing.
    uint32_t peekbytes(uint8_t* dst, uint32_t n) const;
    // Consumer: copies up to n bytes to dst and consumes them; returns how many.
    uint32_t read(uint8_t* dst, uint32_t n);

    // Producer: room for up to n bytes as one or two pieces (vec untouched
    // when the result is 0). Nothing is published until commit.
    uint32_t reserve(IoVec vec[2], uint32_t n);
    // Producer: publishes n reserved bytes; false (nothing changes) if
    // fewer are free.
    bool commit(uint32_t n);
    // Producer: copies up to n bytes in and publishes them; returns how
    // many (a write may be partial).
    uint32_t write(const uint8_t* data, uint32_t n);

    // Empties the buffer. Neither side may run meanwhile.
    void clear();

    uint32_t get_size() const { return capacity; }

private:
    uint8_t* storage;
    uint32_t capacity;
    std::atomic<uint32_t> read_index{0};
    std::atomic<uint32_t> write_index{0};
    bool storage_is_external;
};

// Whole records of type T over a ByteBuffer whose capacity is a whole
// number of records, so a record never straddles the end of the storage.
// With storage for N records at most N - 1 fit (the ring keeps one byte
// free). Same single producer / single consumer rule as ByteBuffer.
template <typename T>
class RecordQueue {
public:
    // Over an existing buffer, which the queue does not own.
    explicit RecordQueue(ByteBuffer* buf) : buffer(buf), buffer_is_external(true) {}
    ~RecordQueue() {
        if (!buffer_is_external) delete buffer;
    }
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Producer: stores the whole record, or nothing (false) when there is
    // less space than one record.
    ARCH_INLINE bool push(const T& record) {
        if (buffer->space() < kSize) return false;
        return buffer->write(reinterpret_cast<const uint8_t*>(&record), kSize) == kSize;
    }
    // Consumer: takes one whole record, or nothing (false).
    bool pop(T& record) {
        if (buffer->available() < kSize) return false;
        return buffer->read(reinterpret_cast<uint8_t*>(&record), kSize) == kSize;
    }
    bool is_empty() const { return buffer->available() < kSize; }
    // Whole records stored. Either side.
    ARCH_INLINE uint32_t count() const { return buffer->available() / kSize; }
    // Neither side may run meanwhile.
    void clear() { buffer->clear(); }

private:
    static constexpr uint32_t kSize = sizeof(T);
    ByteBuffer* buffer;
    bool buffer_is_external;
};
