// Memory whose last byte lies just before an inaccessible page: code that reads even one byte
// past the end of the block faults at once, which a test of buffer bounds can rely on.
#pragma once

#include <cstddef>

namespace vorl_test {

class guarded_block {
public:
    explicit guarded_block(size_t bytes);
    ~guarded_block();
    guarded_block(const guarded_block &) = delete;
    guarded_block &operator=(const guarded_block &) = delete;

    // The block's first byte, or nullptr when the system refused the mapping or the guard.
    void *data() const { return data_; }

private:
    void *map_ = nullptr;
    size_t map_bytes_ = 0;
    void *data_ = nullptr;
};

} // namespace vorl_test
