/*
 * Moves bytes through a ring whose two indices are the only link between producer and consumer. A
 * write copies its data in and then publishes it through commit; a read copies out through
 * peekiovec and then frees the space through advance. That order keeps either side from touching
 * bytes the other still uses.
 */
#include "hal/RingBuffer.h"

#include <algorithm>
#include <cstring>

ByteBuffer::ByteBuffer(uint8_t* buf, uint32_t size) : storage(buf), capacity(size), storage_is_external(true) {}

ByteBuffer::~ByteBuffer() {
    if (!storage_is_external) delete[] storage;
}

ARCH_RAMFUNC uint32_t ByteBuffer::available() const {
    const uint32_t w = write_index.load();
    const uint32_t r = read_index.load();
    // Capacity 8, read index 6, write index 2: 8 - 6 + 2 = 4 bytes stored.
    return r > w ? capacity - r + w : w - r;
}

ARCH_RAMFUNC uint32_t ByteBuffer::space() const {
    // Without this, 0 + 0 - 0 - 1 would wrap to a huge free space.
    if (capacity == 0) return 0;
    const uint32_t r = read_index.load();
    const uint32_t w = write_index.load();
    return (r <= w ? capacity : 0) + r - w - 1;
}

bool ByteBuffer::advance(uint32_t n) {
    if (available() < n) return false;
    if (n == 0) return true;  // also keeps an empty buffer (capacity 0) from dividing by zero
    read_index.store((read_index.load() + n) % capacity);
    return true;
}

uint32_t ByteBuffer::reserve(IoVec vec[2], uint32_t n) {
    n = std::min(n, space());
    if (n == 0) return 0;
    const uint32_t w = write_index.load();
    vec[0].ptr = storage + w;
    const uint32_t to_end = capacity - w;
    // Capacity 8, write index 6, read index 3: four bytes are free, two up to the end and two at
    // the start.
    if (n <= to_end) {
        vec[0].length = n;
        return 1;
    }
    vec[0].length = to_end;
    vec[1].ptr = storage;
    vec[1].length = n - to_end;
    return 2;
}

ARCH_RAMFUNC bool ByteBuffer::commit(uint32_t n) {
    if (space() < n) return false;
    if (n == 0) return true;  // also keeps an empty buffer (capacity 0) from dividing by zero
    write_index.store((write_index.load() + n) % capacity);
    return true;
}

// Not through reserve: its pieces start zeroed, which may cost a call of
// memset (in flash on the chip); the chip's memcpy is in SRAM.
ARCH_RAMFUNC uint32_t ByteBuffer::write(const uint8_t* data, uint32_t n) {
    const uint32_t free_bytes = space();
    if (n > free_bytes) n = free_bytes;
    if (n == 0) return 0;
    const uint32_t w = write_index.load();
    const uint32_t to_end = capacity - w;
    const uint32_t first = n < to_end ? n : to_end;
    std::memcpy(storage + w, data, first);
    if (n > first) std::memcpy(storage, data + first, n - first);
    commit(n);
    return n;
}

const uint8_t* ByteBuffer::readptr(uint32_t& n) const {
    const uint32_t w = write_index.load();
    const uint32_t r = read_index.load();
    const uint32_t end = r > w ? capacity : w;
    n = end - r;
    return n ? storage + r : nullptr;
}

uint32_t ByteBuffer::peekiovec(IoVec vec[2], uint32_t n) const {
    // The producer may add bytes before readptr loads the indices again. That can only lengthen
    // the run, and n still limits both pieces to bytes already counted.
    n = std::min(n, available());
    if (n == 0) return 0;
    uint32_t run = 0;
    const uint8_t* p = readptr(run);
    vec[0].ptr = const_cast<uint8_t*>(p);
    vec[0].length = std::min(run, n);
    if (n <= run) return 1;
    vec[1].ptr = storage;
    vec[1].length = n - run;
    return 2;
}

uint32_t ByteBuffer::peekbytes(uint8_t* dst, uint32_t n) const {
    IoVec vec[2];
    const uint32_t pieces = peekiovec(vec, n);
    uint32_t copied = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
        std::memcpy(dst + copied, vec[i].ptr, vec[i].length);
        copied += vec[i].length;
    }
    return copied;
}

uint32_t ByteBuffer::read(uint8_t* dst, uint32_t n) {
    const uint32_t copied = peekbytes(dst, n);
    advance(copied);
    return copied;
}

void ByteBuffer::clear() {
    // Between the two stores an old read index of 5 with write index 0 would look like capacity -
    // 5 stored bytes.
    write_index.store(0);
    read_index.store(0);
}
