// Windows implementation of the platform services. Paths arrive as UTF-8 and are converted
// to UTF-16 for the wide-character calls of the C runtime and of the Windows API, so that
// every name opens under its proper spelling whatever the system's ANSI code page is.
#include "platform.h"

#include "cleanup_slots.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h comes before shellapi.h.
#include <shellapi.h>

namespace {

// A UTF-8 text converted to UTF-16 with its terminator; text is null when the conversion
// fails (invalid UTF-8, an empty result or no memory).
class wide_text {
  public:
    explicit wide_text(const char *utf8) {
        if (!utf8) return;
        const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (length <= 1) return; // nothing but the terminator
        text_ = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(length)));
        if (text_ && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text_, length) != length) {
            std::free(text_);
            text_ = nullptr;
        }
    }
    ~wide_text() { std::free(text_); }
    wide_text(const wide_text &) = delete;
    wide_text &operator=(const wide_text &) = delete;

    const wchar_t *get() const { return text_; }

  private:
    wchar_t *text_ = nullptr;
};

// A UTF-16 text converted to a newly allocated UTF-8 text; null on failure.
char *utf8_from_wide(const wchar_t *wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return nullptr;
    char *utf8 = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
    if (utf8 && WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, length, nullptr, nullptr) != length) {
        std::free(utf8);
        utf8 = nullptr;
    }
    return utf8;
}

// Volume serial number and 64-bit file index of what the handle refers to.
struct file_identity {
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
    DWORD attributes;
};

bool identify_handle(HANDLE handle, file_identity *identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
    identity->volume = info.dwVolumeSerialNumber;
    identity->index_high = info.nFileIndexHigh;
    identity->index_low = info.nFileIndexLow;
    identity->attributes = info.dwFileAttributes;
    return true;
}

// Opens path for attribute queries only (no data access, directories allowed), sharing it
// with every other opener, and identifies it.
bool identify_path(const char *path, file_identity *identity) {
    wide_text wide(path);
    if (!wide.get()) return false;
    HANDLE handle = CreateFileW(wide.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = identify_handle(handle, identity);
    CloseHandle(handle);
    return known;
}

bool identify_stream(FILE *stream, file_identity *identity) {
    if (!stream) return false;
    const int descriptor = _fileno(stream);
    if (descriptor < 0) return false;
    return identify_handle(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), identity);
}

bool same_identity(const file_identity &a, const file_identity &b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// Opens a new file exclusively (mode with 'x': fails when anything exists at path), which
// the C runtime's fopen does not offer on every Windows version.
FILE *open_exclusive(const wchar_t *path, const char *mode) {
    int flags = _O_CREAT | _O_EXCL | _O_TRUNC;
    flags |= std::strchr(mode, '+') ? _O_RDWR : _O_WRONLY;
    flags |= std::strchr(mode, 'b') ? _O_BINARY : _O_TEXT;
    const int descriptor = _wopen(path, flags, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) return nullptr;
    char plain_mode[8];
    size_t length = 0;
    for (const char *m = mode; *m && length + 1 < sizeof plain_mode; ++m)
        if (*m != 'x') plain_mode[length++] = *m;
    plain_mode[length] = '\0';
    FILE *stream = _fdopen(descriptor, plain_mode);
    if (!stream) _close(descriptor);
    return stream;
}

} // namespace

FILE *fopen_utf8(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    wide_text wide_path(path);
    if (!wide_path.get()) return nullptr;
    if (std::strchr(mode, 'x')) {
        if (mode[0] != 'w') return nullptr;
        return open_exclusive(wide_path.get(), mode);
    }
    wide_text wide_mode(mode);
    if (!wide_mode.get()) return nullptr;
    return _wfopen(wide_path.get(), wide_mode.get());
}

bool is_directory(const char *path) {
    wide_text wide(path);
    if (!wide.get()) return false;
    // The C runtime's status call refuses a directory named with a trailing separator, as an
    // output directory often is ("out/"): drop trailing separators, except the one of a root
    // such as "/" or "C:/".
    std::wstring trimmed(wide.get());
    while (trimmed.size() > 1 && (trimmed.back() == L'/' || trimmed.back() == L'\\') &&
           trimmed[trimmed.size() - 2] != L':')
        trimmed.pop_back();
    struct _stat64 st;
    return _wstat64(trimmed.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

bool same_file(const char *path_a, const char *path_b) {
    file_identity a, b;
    return path_a && path_b && identify_path(path_a, &a) && identify_path(path_b, &b) && same_identity(a, b);
}

bool identify_file(const char *path, file_key *key) {
    file_identity identity;
    if (!path || !identify_path(path, &identity)) return false;
    key->device = identity.volume;
    key->file = (uint64_t{identity.index_high} << 32) | identity.index_low;
    return true;
}

bool stream_is_file(FILE *stream, const char *path) {
    file_identity a, b;
    return path && identify_stream(stream, &a) && identify_path(path, &b) && same_identity(a, b);
}

int64_t stream_position(FILE *stream) {
    const __int64 position = _ftelli64(stream);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

bool seek_stream_to(FILE *stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET) == 0; }

int console_width() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleScreenBufferInfo(out, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void set_binary_mode(FILE *stream) {
    if (stream) _setmode(_fileno(stream), _O_BINARY);
}

// Windows has no broken-pipe signal: such a write fails with an error by itself.
void ignore_broken_pipe_signal() {}

double monotonic_seconds() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool path_exists(const char *path) {
    wide_text wide(path);
    if (!wide.get()) return false;
    // The attributes of a link are its own, so a dangling link exists too.
    if (GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES) return true;
    // Something that cannot be examined (access denied, in use) still exists.
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME &&
           error != ERROR_BAD_NETPATH && error != ERROR_BAD_PATHNAME;
}

bool can_read_again(const char *path) {
    wide_text wide(path);
    struct _stat64 st;
    return wide.get() && _wstat64(wide.get(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

bool stream_is_directory(FILE *stream) {
    file_identity identity;
    return identify_stream(stream, &identity) && (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

char **utf8_arguments(int argc, char **argv) {
    // The C runtime's argv is in the ANSI code page, which cannot spell every name; the wide
    // command line can. The converted vector lives as long as the process.
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return argv;
    char **utf8 = nullptr;
    if (count == argc) utf8 = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    for (int i = 0; utf8 && i < count; ++i) {
        if (!(utf8[i] = utf8_from_wide(wide[i]))) {
            for (int j = 0; j < i; ++j) std::free(utf8[j]);
            std::free(utf8);
            utf8 = nullptr;
        }
    }
    LocalFree(wide);
    return utf8 ? utf8 : argv;
}

// ---- temporaries --------------------------------------------------------------------------

namespace {

bool register_cleanup(const char *path) { return cleanup_slots::claim(path); }

void unregister_cleanup(const char *path) {
    if (cleanup_slots::release(path)) Sleep(INFINITE);
}

// Runs on a thread of its own when Ctrl-C or Ctrl-Break is pressed or the console closes:
// removes the temporaries, then lets the default handling end the process.
BOOL WINAPI remove_temporaries(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        cleanup_slots::end_and_remove([](const char *path) {
            wide_text wide(path);
            if (wide.get()) DeleteFileW(wide.get());
        });
    }
    return FALSE;
}

// A name no other call of this process has used: the process id, a counter and the clock,
// mixed so that consecutive names differ in every digit.
uint64_t unique_number() {
    static std::atomic<uint64_t> counter{0};
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    uint64_t x = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ counter.fetch_add(1) ^
                 (static_cast<uint64_t>(ticks.QuadPart) << 16);
    x += 0x9E3779B97F4A7C15ull; // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// errno for the last Windows error of a file operation.
int errno_from_last_error() {
    switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    default: return EIO;
    }
}

HANDLE stream_handle(FILE *stream) {
    if (!stream) return INVALID_HANDLE_VALUE;
    const int descriptor = _fileno(stream);
    return descriptor < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

} // namespace

FILE *create_temporary_beside(const char *final_path, char **temporary_path) {
    *temporary_path = nullptr;
    const char *slash = std::strrchr(final_path, '/');
    const char *backslash = std::strrchr(final_path, '\\');
    if (backslash && (!slash || backslash > slash)) slash = backslash;
    if (!slash && final_path[0] != '\0' && final_path[1] == ':') slash = final_path + 1; // "C:name"
    const size_t dir_length = slash ? static_cast<size_t>(slash - final_path) + 1 : 0;
    // The temporary is "<dir>.<name>.<16 hex digits>.part"; a long name is shortened so that
    // the temporary's name stays within the usual 255-character limit.
    size_t name_length = std::strlen(final_path + dir_length);
    if (name_length > 200) name_length = 200;
    const size_t size = dir_length + 1 + name_length + 1 + 16 + 5 + 1;
    char *path = static_cast<char *>(std::malloc(size));
    if (!path) {
        errno = ENOMEM;
        return nullptr;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(path, size, "%.*s.%.*s.%016llx.part", static_cast<int>(dir_length), final_path,
                      static_cast<int>(name_length), final_path + dir_length,
                      static_cast<unsigned long long>(unique_number()));
        wide_text wide(path);
        if (!wide.get()) {
            errno = EINVAL;
            break;
        }
        FILE *stream = open_exclusive(wide.get(), "wb");
        if (!stream) {
            if (errno == EEXIST) continue;
            break;
        }
        if (!register_cleanup(path)) {
            std::fclose(stream);
            DeleteFileW(wide.get());
            errno = ENFILE;
            break;
        }
        *temporary_path = path;
        return stream;
    }
    const int saved = errno;
    std::free(path);
    errno = saved;
    return nullptr;
}

bool rename_into_place(const char *temporary_path, const char *final_path, bool replace) {
    wide_text from(temporary_path);
    wide_text to(final_path);
    if (!from.get() || !to.get()) {
        errno = EINVAL;
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything has the name.
    if (!MoveFileExW(from.get(), to.get(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        errno = errno_from_last_error();
        return false;
    }
    unregister_cleanup(temporary_path);
    return true;
}

void discard_temporary(const char *temporary_path) {
    // Removed before it is unregistered: an interrupt in between finds nothing left to remove.
    wide_text wide(temporary_path);
    if (wide.get()) DeleteFileW(wide.get());
    unregister_cleanup(temporary_path);
}

int64_t stream_file_size(FILE *stream) {
    if (!stream_is_regular_file(stream)) return -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(stream_handle(stream), &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

// ReadFile and WriteFile at an offset given in an OVERLAPPED record: on a handle opened for
// synchronous use the call still waits, and it does not depend on the handle's position.
// It does leave the handle's position after the bytes it moved (the stream's own buffer and
// position stay as they were): whoever uses the stream again afterwards seeks it first, as the
// segmented conversion does.
bool read_stream_at(FILE *stream, uint64_t offset, void *buffer, size_t bytes) {
    const HANDLE handle = stream_handle(stream);
    if (handle == INVALID_HANDLE_VALUE) return false;
    auto *to = static_cast<unsigned char *>(buffer);
    while (bytes > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        DWORD got = 0;
        if (!ReadFile(handle, to, want, &got, &at) || got == 0) return false;
        to += got;
        offset += got;
        bytes -= got;
    }
    return true;
}

bool write_stream_at(FILE *stream, uint64_t offset, const void *buffer, size_t bytes) {
    const HANDLE handle = stream_handle(stream);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const auto *from = static_cast<const unsigned char *>(buffer);
    while (bytes > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        DWORD put = 0;
        if (!WriteFile(handle, from, want, &put, &at) || put == 0) return false;
        from += put;
        offset += put;
        bytes -= put;
    }
    return true;
}

bool stream_is_regular_file(FILE *stream) {
    const HANDLE handle = stream_handle(stream);
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return false;
    file_identity identity;
    return identify_handle(handle, &identity) && (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool stream_can_seek(FILE *stream) {
    const HANDLE handle = stream_handle(stream);
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

void copy_permissions(const char *, FILE *) {
    // Windows files carry no permission bits; a read-only file is refused before it is
    // replaced (may_write), and the new file gets the directory's inherited access rules.
}

char *resolve_link_target(const char *path) {
    wide_text wide(path);
    if (!wide.get()) return nullptr;
    const DWORD attributes = GetFileAttributesW(wide.get());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return nullptr;
    // Opening follows the link; the handle's final path names the target.
    HANDLE handle = CreateFileW(wide.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    char *target = nullptr;
    const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (length > 0) {
        auto *buffer = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * (length + 1)));
        if (buffer && GetFinalPathNameByHandleW(handle, buffer, length + 1, FILE_NAME_NORMALIZED) <= length)
            target = utf8_from_wide(buffer);
        std::free(buffer);
    }
    CloseHandle(handle);
    return target;
}

bool is_regular_file(const char *path) {
    wide_text wide(path);
    struct _stat64 st;
    return wide.get() && _wstat64(wide.get(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

bool may_write(const char *path) {
    wide_text wide(path);
    if (!wide.get()) {
        errno = EINVAL;
        return false;
    }
    return _waccess(wide.get(), 2) == 0;
}

// ---- process start and interruption ---------------------------------------------------------

void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1) continue;
        const int opened = _wopen(L"NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
        if (opened < 0) continue;
        if (opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
}

void install_interrupt_cleanup() { SetConsoleCtrlHandler(remove_temporaries, TRUE); }
