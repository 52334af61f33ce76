// Speed-up of the program's -j option: one 10-minute stereo 44100 Hz file converted to 48000 Hz
// at good and high, and a batch of 8 one-minute files, each with -j 1, -j 2 and (when the
// machine has more cores) -j with every core. Runs the built program.
//
// Every run starts from the same state, so that the -j values are compared fairly:
// - the program is started directly (no shell) and its own CPU time is taken from wait4;
// - the inputs are on disk (fsync'd) before the first run, and every run's outputs are
//   fsync'd and removed after it, outside the timing. No run pays for the write-back of an
//   earlier run's files, and no output replaces an existing file (replacing one makes the
//   file system start writing the new data back at once, in the program's time);
// - the -j values take turns, kRepeats times, and the medians are printed, with the CPU time
//   (user + system, all threads) beside the wall time and the load average before and after
//   (the machine may be shared).
// For the batch, the same files split between as many separate one-thread processes started
// at once show the speed-up the machine itself gives to independent work: the ceiling for -j.
//
// VORL_BENCH_MINUTES shortens the long file (and the batch's files in proportion) for a
// quick look; the figures quoted are made with the default. VORL_BENCH_REPEATS changes the
// number of runs of each kind (default 5).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kRate = 44100;
constexpr int kDefaultRepeats = 5;
constexpr int kBatchFiles = 8;

struct sample {
    double wall = 0.0;
    double cpu = 0.0; // user + system of the program, all its threads
    double system = 0.0;
};

void put16(std::ofstream &f, uint16_t v) {
    const char b[2] = {char(v & 0xff), char(v >> 8)};
    f.write(b, 2);
}
void put32(std::ofstream &f, uint32_t v) {
    put16(f, uint16_t(v & 0xffff));
    put16(f, uint16_t(v >> 16));
}

// Writes the file's data to the disk; false when it cannot be opened or synced.
bool sync_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// A 16-bit stereo WAV file of pseudo-random noise at half scale, on the disk when it returns.
bool write_noise_wav(const std::string &path, uint64_t frames, uint32_t seed) {
    {
        std::ofstream f(path, std::ios::binary);
        const uint32_t data_bytes = uint32_t(frames * 4);
        f.write("RIFF", 4);
        put32(f, 36 + data_bytes);
        f.write("WAVEfmt ", 8);
        put32(f, 16);
        put16(f, 1);
        put16(f, 2);
        put32(f, kRate);
        put32(f, kRate * 4);
        put16(f, 4);
        put16(f, 16);
        f.write("data", 4);
        put32(f, data_bytes);
        std::vector<char> chunk(1 << 16);
        uint32_t s = seed;
        for (uint64_t done = 0; done < frames * 4;) {
            const size_t n = size_t(std::min<uint64_t>(chunk.size(), frames * 4 - done));
            for (size_t i = 0; i + 1 < n; i += 2) {
                s = s * 1664525u + 1013904223u;
                const int16_t v = int16_t(int32_t(s >> 16) - 32768) / 2;
                chunk[i] = char(v & 0xff);
                chunk[i + 1] = char((v >> 8) & 0xff);
            }
            f.write(chunk.data(), std::streamsize(n));
            done += n;
        }
        if (!f) return false;
    }
    return sync_file(path);
}

double seconds(const timeval &t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); }

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Starts the program with args; -1 when it cannot be started.
pid_t start(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    std::string program = VORL_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(VORL_BINARY, argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the program once per argument list, all at the same time, and adds up their CPU
// times; the wall time is until the last one has ended. false when one fails.
bool run_together(const std::vector<std::vector<std::string>> &runs, sample *s) {
    const auto begin = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (const std::vector<std::string> &args : runs) pids.push_back(start(args));
    bool ok = true;
    *s = {};
    for (pid_t pid : pids) {
        if (pid < 0) {
            ok = false;
            continue;
        }
        int status = 0;
        rusage u{};
        if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
        s->cpu += seconds(u.ru_utime) + seconds(u.ru_stime);
        s->system += seconds(u.ru_stime);
    }
    s->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!ok) {
        std::string command = VORL_BINARY;
        for (const std::string &a : runs.empty() ? std::vector<std::string>{} : runs[0]) command += " " + a;
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    }
    return ok;
}

// Puts the outputs on the disk and removes them, so that the next run starts from the same state.
void clear_outputs(const std::vector<std::string> &outputs) {
    for (const std::string &path : outputs) {
        sync_file(path);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One kind of run: a label and, for each run, the processes started at once.
struct variant {
    std::string label;
    std::vector<std::vector<std::string>> processes;
    std::vector<sample> samples;
};

// Runs the variants in turn, repeats times, and prints the medians and the speed-up over the
// first variant.
bool compare(const char *title, std::vector<variant> &variants, const std::vector<std::string> &outputs, int repeats) {
    for (int r = 0; r < repeats; ++r)
        for (variant &v : variants) {
            sample s;
            const bool ok = run_together(v.processes, &s);
            clear_outputs(outputs);
            if (!ok) return false;
            v.samples.push_back(s);
        }
    double base_wall = 0.0;
    for (size_t i = 0; i < variants.size(); ++i) {
        std::vector<double> wall, cpu, system;
        for (const sample &s : variants[i].samples) {
            wall.push_back(s.wall);
            cpu.push_back(s.cpu);
            system.push_back(s.system);
        }
        const double w = median(wall);
        if (i == 0) base_wall = w;
        std::printf("%-30s %-22s wall %6.3f s  cpu %6.3f s (system %5.3f)  speed-up %.2fx\n", title,
                    variants[i].label.c_str(), w, median(cpu), median(system), base_wall / w);
    }
    std::fflush(stdout);
    return true;
}

std::vector<std::string> with_jobs(unsigned jobs, const std::vector<std::string> &args) {
    std::vector<std::string> a = {"-q", "-j", std::to_string(jobs)};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

} // namespace

int main() {
    double minutes = 10.0;
    if (const char *m = std::getenv("VORL_BENCH_MINUTES")) minutes = std::atof(m) > 0 ? std::atof(m) : minutes;
    int repeats = kDefaultRepeats;
    if (const char *r = std::getenv("VORL_BENCH_REPEATS")) repeats = std::atoi(r) > 0 ? std::atoi(r) : repeats;
    const unsigned cores = std::thread::hardware_concurrency();
    std::vector<unsigned> jobs = {1, 2};
    if (cores > 2) jobs.push_back(cores);

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorl_bench_parallel";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "batch_in");
    std::filesystem::create_directories(dir / "batch_out");
    const std::string long_file = (dir / "long.wav").string();
    if (!write_noise_wav(long_file, uint64_t(minutes * 60 * kRate), 1)) return 1;
    std::vector<std::string> batch, batch_outputs;
    for (int i = 0; i < kBatchFiles; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wav";
        const std::string path = (dir / "batch_in" / name).string();
        if (!write_noise_wav(path, uint64_t(minutes / 10 * 60 * kRate), 100 + uint32_t(i))) return 1;
        batch.push_back(path);
        batch_outputs.push_back((dir / "batch_out" / name).string());
    }

    std::printf("cores %u, runs of each kind %d (medians), load average before: %s\n", cores, repeats,
                load_average().c_str());
    const std::string out = (dir / "long_out.wav").string();
    bool ok = true;
    for (const char *quality : {"good", "high"}) {
        std::vector<variant> variants;
        for (unsigned j : jobs)
            variants.push_back({"-j " + std::to_string(j),
                                {with_jobs(j, {"-r", "48000", "--quality", quality, "-f", "s16le", long_file, out})},
                                {}});
        const std::string title = std::string("one file, ") + quality + ", 44100->48000";
        ok = ok && compare(title.c_str(), variants, {out}, repeats);
    }

    const std::vector<std::string> batch_options = {"-r", "48000", "-f", "s16le", "-o", (dir / "batch_out").string()};
    std::vector<variant> variants;
    for (unsigned j : jobs) {
        std::vector<std::string> args = batch_options;
        args.insert(args.end(), batch.begin(), batch.end());
        variants.push_back({"-j " + std::to_string(j), {with_jobs(j, args)}, {}});
    }
    // The reference: the batch split between separate one-thread processes, started at once.
    for (unsigned j : jobs) {
        if (j == 1) continue;
        variant v{std::to_string(j) + " processes -j 1", {}, {}};
        for (unsigned p = 0; p < j; ++p) {
            std::vector<std::string> args = batch_options;
            for (size_t i = p; i < batch.size(); i += j) args.push_back(batch[i]);
            v.processes.push_back(with_jobs(1, args));
        }
        variants.push_back(v);
    }
    ok = ok && compare("batch of 8, good, 44100->48000", variants, batch_outputs, repeats);
    std::printf("load average after: %s\n", load_average().c_str());
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
