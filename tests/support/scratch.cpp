// Scratch directories, file contents and stderr capture for the tests.
#include "scratch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace {

// Paths are UTF-8 texts in the tests, as in the program; std::filesystem takes and gives them
// as UTF-8 only through char8_t.
std::filesystem::path from_utf8(const std::string &text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string to_utf8(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

scratch_dir::scratch_dir() {
    // A random name that nothing uses yet; creating the directory is the claim, so a name
    // taken meanwhile by another test program is skipped.
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("vorl-test-" + std::to_string(random()));
        std::error_code error;
        // The error_code overload does not throw on a file system error: a name that exists and a
        // failed creation both return false and lead to the next attempt.
        if (std::filesystem::create_directory(candidate, error)) {
            path = to_utf8(candidate);
            return;
        }
    }
    // Leaving the constructor by an exception means the destructor does not run, so no removal is
    // tried with path still unset.
    throw std::runtime_error("cannot create a scratch directory");
}

scratch_dir::~scratch_dir() {
    // Clean-up failures are dropped here, because an exception leaving a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(from_utf8(path), ignored);
}

void write_file(const std::string &path, const std::vector<unsigned char> &contents) {
    std::ofstream out(from_utf8(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(contents.data()), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::string &contents) {
    write_file(path, std::vector<unsigned char>(contents.begin(), contents.end()));
}

std::vector<std::string> scratch_dir::entries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(from_utf8(path)))
        names.push_back(to_utf8(entry.path().filename()));
    // Directory iteration has no specified order; sorting gives tests a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(from_utf8(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

stderr_capture::stderr_capture() {
    // Text buffered before the capture still belongs to the real standard error.
    std::fflush(stderr);
    FILE *tmp = std::tmpfile();
    if (!tmp) throw std::runtime_error("tmpfile failed");
    // The duplicate keeps the temporary file open after fclose closes the stream's own descriptor.
    capture_fd_ = dup(fileno(tmp));
    std::fclose(tmp);
    // Saved before the dup2 below replaces descriptor 2.
    saved_fd_ = dup(STDERR_FILENO);
    dup2(capture_fd_, STDERR_FILENO);
}

stderr_capture::~stderr_capture() { take(); }

std::string stderr_capture::take() {
    // A negative saved_fd_ marks a capture already ended, so the destructor's call after an
    // explicit take() does nothing.
    if (saved_fd_ < 0) return {};
    // Flushed while descriptor 2 still leads to the temporary file, or buffered text would miss
    // the capture.
    std::fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
    std::string text;
    // Duplicated descriptors share one file offset, which the captured writes moved forward;
    // reading has to start at 0 again.
    lseek(capture_fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(capture_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(capture_fd_);
    capture_fd_ = -1;
    return text;
}
