// Test scaffolding for file-level tests: a scratch directory, file contents and a capture
// of standard error.
#pragma once

#include <string>
#include <vector>

// A fresh directory, removed with everything in it when the object goes away.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    // Names of the entries (excluding "." and ".."), sorted.
    std::vector<std::string> entries() const;
};

void write_file(const std::string &path, const std::vector<unsigned char> &contents);
void write_file(const std::string &path, const std::string &contents);
std::vector<unsigned char> read_file(const std::string &path);

// Redirects file descriptor 2 (and so stderr) into a temporary file until take().
class stderr_capture {
  public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    // Ends the capture and returns everything written meanwhile.
    std::string take();

  private:
    int saved_fd_ = -1;
    int capture_fd_ = -1;
};
