// Command lines of every shape. The first byte is a control byte (bit 0: POSIXLY_CORRECT set);
// the rest, split at zero bytes, is the argument vector after the program name. It goes through
// the option scanner and the option checks of the program, which neither opens files nor
// converts anything. Each word is a heap block of its own, so reads beyond a word are caught.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"

namespace {

constexpr size_t kMaxWords = 256;

void check(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "options_fuzzer: %s\n", what);
    std::abort();
}

char *copy_word(const uint8_t *text, size_t length) {
    auto *word = static_cast<char *>(std::malloc(length + 1));
    check(word != nullptr, "out of memory");
    std::memcpy(word, text, length);
    word[length] = '\0';
    return word;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) setenv("POSIXLY_CORRECT", "1", 1);
    else unsetenv("POSIXLY_CORRECT");

    std::vector<char *> argv;
    argv.push_back(copy_word(reinterpret_cast<const uint8_t *>("vorl"), 4));
    size_t start = 1;
    for (size_t i = 1; i <= size && argv.size() < kMaxWords; ++i) {
        if (i == size || data[i] == 0) {
            argv.push_back(copy_word(data + start, i - start));
            start = i + 1;
        }
    }
    const int argc = static_cast<int>(argv.size());
    const std::vector<char *> original = argv;
    argv.push_back(nullptr);

    command_line line;
    int first_operand = -1;
    const int status = read_options(argc, argv.data(), "3.0.1 (3.0.1)", &line, &first_operand);

    check(status == -1 || status == 0 || status == 1, "exit status");
    if (status == -1) {
        check(first_operand >= 1 && first_operand <= argc, "first operand outside the vector");
        const cli_options &o = line.options;
        check(o.out_rate == 0 || (o.out_rate >= 7350 && o.out_rate <= 384000), "target rate");
        check(o.quality <= 3 && o.format <= FORMAT_U8 && o.dither <= 2 && o.verbosity <= 2 &&
                  o.container <= CONTAINER_OPUS,
              "named values");
        // Options and their arguments first, then the operands, each group in command-line order.
        auto position = [&](const char *word) {
            return std::find(original.begin(), original.end(), word) - original.begin();
        };
        for (int i = 2; i < argc; ++i)
            check(i == first_operand || position(argv[static_cast<size_t>(i) - 1]) < position(argv[static_cast<size_t>(i)]),
                  "words out of command-line order");
    }
    // The scanner reorders the element references and nothing else.
    check(argv[0] == original[0] && argv[static_cast<size_t>(argc)] == nullptr, "vector ends moved");
    std::vector<char *> sorted_before = original, sorted_after(argv.begin(), argv.end() - 1);
    std::sort(sorted_before.begin(), sorted_before.end());
    std::sort(sorted_after.begin(), sorted_after.end());
    check(sorted_before == sorted_after, "vector is not a permutation of its words");

    for (char *word : original) std::free(word);
    return 0;
}
