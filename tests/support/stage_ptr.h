// Owning pointer to a stage tree built in a test; frees the whole tree.
#pragma once

#include <memory>

#include "stage.h"
#include "stage_memory.h"

namespace vorl_test {

struct stage_deleter {
    void operator()(vorl::stage *s) const { vorl::stage_free(s); }
};
using stage_ptr = std::unique_ptr<vorl::stage, stage_deleter>;

} // namespace vorl_test
