// Path services of the front end: batch output naming, the directory and same-file tests and
// opening files under UTF-8 names.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
#include "platform.h"
#include "support/scratch.h"

namespace {

// Checks the path helpers against tables of literal strings and then against real files. The first
// two tests need no file system. The others run on a fixture that builds a small tree of files and
// links afresh for each test, so one test's leftovers cannot affect the next. Tests that use
// relative names first enter that tree through a guard object, which restores the earlier working
// directory when the test body ends, before the fixture's directory member is destroyed.
TEST(BatchOutputPath, DirectoryPlusTheInputsFileName) {
    const struct {
        const char *directory, *input, *expected;
    } cases[] = {
        {"out", "music/a.wav", "out/a.wav"},
        {"out/", "music/a.wav", "out/a.wav"},
        {"out\\", "C:\\rec\\b.wav", "out\\b.wav"},
        {"out", "c.wav", "out/c.wav"},
        {"out", "a/b\\c.wav", "out/c.wav"},
        {"out", "a\\b/c.wav", "out/c.wav"},
        {"/", "/abs/path/d.wav", "/d.wav"},
        {"out//", "e.wav", "out//e.wav"},
        {"", "f.wav", "/f.wav"},
        {"out", "dir/", "out/"},
        {"ausgabe", "Musik/Größe – 漢字.wav", "ausgabe/Größe – 漢字.wav"},
    };
    // The file name starts after the last separator of either kind, so "a/b\c.wav" gives "c.wav".
    // A slash is added unless the directory already ends in a separator: "out\" stays as it is,
    // while an empty directory yields "/f.wav". An input ending in a separator has an empty file
    // name, hence "out/".
    for (const auto &c : cases) {
        char *path = batch_output_path(c.directory, c.input);
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.expected) << c.directory << " + " << c.input;
        // The returned string belongs to the caller and is released with free, not delete.
        std::free(path);
    }
}

// Only a lone "-" names a standard stream; anything longer is a file name.
TEST(StandardStreamPath, OnlyALoneDashNamesAStandardStream) {
    // The whole string has to match: "- " is not trimmed, and "./-" remains a way to reach a file
    // that is really called "-".
    const struct {
        const char *path;
        bool standard;
    } cases[] = {{"-", true}, {"--", false}, {"", false}, {"./-", false}, {"-x", false}, {"- ", false}};
    for (const auto &c : cases) EXPECT_EQ(is_standard_stream_path(c.path), c.standard) << '"' << c.path << '"';
}

// Symbolic links are made on POSIX systems; on Windows making one takes a privilege and the
// MinGW C++ runtime cannot, so the cases that need links are left out there.
#ifdef _WIN32
constexpr bool kHaveSymlinks = false;
#else
constexpr bool kHaveSymlinks = true;
#endif

// Runs the test body inside a directory and returns to the previous one afterwards.
struct working_directory_guard {
    // The old directory is recorded in the initializer list, before the body changes it, since the
    // destructor depends on it.
    explicit working_directory_guard(const std::string &path) : previous(std::filesystem::current_path()) {
        std::error_code error;
        std::filesystem::current_path(path, error);
        EXPECT_FALSE(error) << error.message();
    }
    ~working_directory_guard() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code error;
        std::filesystem::current_path(previous, error);
        EXPECT_FALSE(error) << error.message();
    }
    std::filesystem::path previous;
};

class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a
        // half-built tree.
        ASSERT_FALSE(dir.path.empty());
        write_file(dir.file("a.wav"), "A");
        write_file(dir.file("copy.wav"), "A");
        ASSERT_NO_THROW(std::filesystem::create_directory(dir.file("sub")));
        // A hard link is a second name for the same file, whereas copy.wav only has the same
        // contents.
        ASSERT_NO_THROW(std::filesystem::create_hard_link(dir.file("a.wav"), dir.file("sub/hard.wav")));
        if (kHaveSymlinks) {
            // A relative link target is resolved from the directory holding the link, so
            // "../a.wav" inside sub leads to the a.wav at the top.
            ASSERT_NO_THROW(std::filesystem::create_symlink("../a.wav", dir.file("sub/soft.wav")));
            ASSERT_NO_THROW(std::filesystem::create_directory_symlink("sub", dir.file("sublink")));
        }
    }
    scratch_dir dir;
};

TEST_F(PathsTest, IsDirectory) {
    working_directory_guard here(dir.path);
    EXPECT_TRUE(is_directory(dir.path.c_str()));
    EXPECT_TRUE(is_directory("sub"));
    EXPECT_TRUE(is_directory("sub/"));
    EXPECT_TRUE(is_directory("."));
    EXPECT_FALSE(is_directory("a.wav"));
    if (kHaveSymlinks) {
        EXPECT_TRUE(is_directory("sublink"));
        // Links are followed and the target decides: sublink leads to a directory, this one to a
        // regular file.
        EXPECT_FALSE(is_directory("sub/soft.wav"));
    }
    EXPECT_FALSE(is_directory("missing"));
    EXPECT_FALSE(is_directory("a.wav/"));
    EXPECT_FALSE(is_directory(""));
    EXPECT_FALSE(is_directory(nullptr));
}

TEST_F(PathsTest, SameFile) {
    working_directory_guard here(dir.path);
    // The table below keeps a pointer into this string, so it has to outlive the loop.
    const std::string absolute = dir.file("a.wav");
    const struct {
        const char *a, *b;
        bool same;
        bool needs_symlinks;
    } cases[] = {
        {"a.wav", absolute.c_str(), true, false},
        {"./a.wav", "sub/../a.wav", true, false},
        {"a.wav", "sub/hard.wav", true, false},
        {"sub/soft.wav", "a.wav", true, true},
        {"sublink/hard.wav", "a.wav", true, true},
        {"a.wav", "a.wav", true, false},
        {"sub", "sublink/.", true, true},
        {"a.wav", "copy.wav", false, false}, // equal contents, different files
        {"a.wav", "missing.wav", false, false},
        {"missing.wav", "a.wav", false, false},
        {"missing.wav", "missing.wav", false, false},
        {"a.wav", "sub", false, false},
        {"a.wav", nullptr, false, false},
        {nullptr, "a.wav", false, false},
    };
    // Identity is a matter of the file reached, not of spelling: "missing.wav" does not match even
    // itself, because there is no file to compare. A null name on either side gives false.
    for (const auto &c : cases) {
        if (c.needs_symlinks && !kHaveSymlinks) continue;
        EXPECT_EQ(same_file(c.a, c.b), c.same) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
#ifdef _WIN32
    // Windows spellings of one file: either separator, any letter case.
    EXPECT_TRUE(same_file("sub\\hard.wav", "a.wav"));
    EXPECT_TRUE(same_file("A.WAV", "sub/HARD.wav"));
    EXPECT_FALSE(same_file("COPY.wav", "a.wav"));
#endif
}

TEST_F(PathsTest, OpensNonAsciiNamesUnderTheirProperName) {
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
    // and the "e" would become part of it.
    const std::string name = "Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x93 \xE6\xBC\xA2\xE5\xAD\x97.wav"; // "Größe – 漢字.wav"
    const std::string path = dir.file(name);

    FILE *out = fopen_utf8(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    EXPECT_GE(std::fputs("payload", out), 0); // any non-negative value is success
    EXPECT_EQ(std::fclose(out), 0);

    // Reopening through the same function would succeed even if it garbled the name consistently,
    // so the directory listing is compared with the expected bytes.
    std::vector<std::string> entries = dir.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end());

    FILE *in = fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Zero filling leaves a terminator after the 7 bytes read, which the string comparison needs.
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, in), 7u);
    EXPECT_STREQ(buffer, "payload");
    std::fclose(in);

    EXPECT_TRUE(same_file(path.c_str(), path.c_str()));
    EXPECT_FALSE(is_directory(path.c_str()));
}

TEST_F(PathsTest, ExistenceRereadingAndStreamIdentity) {
    working_directory_guard here(dir.path);
    const struct {
        const char *path;
        bool exists, can_read_again;
    } cases[] = {
        {"a.wav", true, true}, {"sub/hard.wav", true, true}, {"sub", true, false},
        {"missing.wav", false, false}, {"sub/missing/a.wav", false, false},
    };
    // A directory exists but cannot be read again as input, so the two answers differ for "sub".
    for (const auto &c : cases) {
        EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(can_read_again(c.path), c.can_read_again) << c.path;
    }

    FILE *in = fopen_utf8("a.wav", "rb");
    ASSERT_NE(in, nullptr);
    // The open stream is matched with the file behind the name: the hard link matches, the copy
    // with equal contents does not.
    EXPECT_TRUE(stream_is_file(in, "a.wav"));
    EXPECT_TRUE(stream_is_file(in, "sub/hard.wav"));
    EXPECT_FALSE(stream_is_file(in, "copy.wav"));
    EXPECT_FALSE(stream_is_file(in, "missing.wav"));
    EXPECT_FALSE(stream_is_directory(in));
    std::fclose(in);
}

TEST_F(PathsTest, StreamPositions) {
    FILE *file = fopen_utf8(dir.file("positions.raw").c_str(), "wb+");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite("0123456789", 1, 10, file), 10u);
    EXPECT_EQ(stream_position(file), 10);
    // Besides setting the position, this seek is what permits the read below: C requires a
    // repositioning or flush between writing and reading on an update stream.
    ASSERT_TRUE(seek_stream_to(file, 3));
    EXPECT_EQ(stream_position(file), 3);
    EXPECT_EQ(std::fgetc(file), '3');
    std::fclose(file);
}

TEST_F(PathsTest, OpenRefusals) {
    EXPECT_EQ(fopen_utf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(fopen_utf8(dir.file("a.wav").c_str(), nullptr), nullptr);
    EXPECT_EQ(fopen_utf8(dir.file("missing.wav").c_str(), "rb"), nullptr);
    // errno is read straight after the failed open, before another call can overwrite it.
    EXPECT_EQ(errno, ENOENT);

    // Exclusive creation refuses an existing file and leaves it alone.
    EXPECT_EQ(fopen_utf8(dir.file("a.wav").c_str(), "wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // Still the single byte "A" from SetUp; a truncating open would have left 0.
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.wav")), 1u);
    FILE *fresh = fopen_utf8(dir.file("fresh.wav").c_str(), "wbx");
    ASSERT_NE(fresh, nullptr);
    std::fclose(fresh);
}

} // namespace
