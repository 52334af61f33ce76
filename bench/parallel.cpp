// Speed-up of the program's -j option: one 10-minute stereo 44100 Hz file converted to 48000 Hz
// at good and high, and a batch of 8 one-minute files, each with -j 1, -j 2 and (when the
// machine has more cores) -j with every core. Runs the built program; the ratios compare
// runs made in this one process, alternating, best of each, with the CPU time beside the
// wall time and the load average before and after (the machine may be shared).
//
// VORL_BENCH_MINUTES shortens the long file (and the batch's files in proportion) for a
// quick look; the figures quoted are made with the default.
#include <sys/resource.h>
#include <sys/wait.h>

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
constexpr int kRepeats = 3;

struct timing {
    double wall = 1e300; // best of the repeats
    double cpu = 0.0;    // CPU time of that best run (user + system, all threads)
};

void put16(std::ofstream &f, uint16_t v) {
    const char b[2] = {char(v & 0xff), char(v >> 8)};
    f.write(b, 2);
}
void put32(std::ofstream &f, uint32_t v) {
    put16(f, uint16_t(v & 0xffff));
    put16(f, uint16_t(v >> 16));
}

// A 16-bit stereo WAV file of pseudo-random noise at half scale.
bool write_noise_wav(const std::string &path, uint64_t frames, uint32_t seed) {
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
    return bool(f);
}

double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Runs the program once; false when it fails.
bool run_once(const std::vector<std::string> &args, timing *t) {
    std::string command = VORL_BINARY;
    for (const std::string &a : args) command += " '" + a + "'";
    const double cpu_before = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = children_cpu_seconds() - cpu_before;
    if (status != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return false;
    }
    if (wall < t->wall) {
        t->wall = wall;
        t->cpu = cpu;
    }
    return true;
}

// Runs every -j value kRepeats times, alternating, and prints wall, CPU and speed-up.
bool compare(const char *title, const std::vector<unsigned> &jobs, const std::vector<std::string> &args) {
    std::vector<timing> best(jobs.size());
    for (int r = 0; r < kRepeats; ++r)
        for (size_t i = 0; i < jobs.size(); ++i) {
            std::vector<std::string> a = {"-q", "--overwrite", "-j", std::to_string(jobs[i])};
            a.insert(a.end(), args.begin(), args.end());
            if (!run_once(a, &best[i])) return false;
        }
    for (size_t i = 0; i < jobs.size(); ++i)
        std::printf("%-34s -j %-2u wall %7.2f s  cpu %7.2f s  speed-up %.2fx\n", title, jobs[i], best[i].wall,
                    best[i].cpu, best[0].wall / best[i].wall);
    return true;
}

} // namespace

int main() {
    double minutes = 10.0;
    if (const char *m = std::getenv("VORL_BENCH_MINUTES")) minutes = std::atof(m) > 0 ? std::atof(m) : minutes;
    const unsigned cores = std::thread::hardware_concurrency();
    std::vector<unsigned> jobs = {1, 2};
    if (cores > 2) jobs.push_back(cores);

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorl_bench_parallel";
    std::filesystem::create_directories(dir / "batch_in");
    std::filesystem::create_directories(dir / "batch_out");
    const std::string long_file = (dir / "long.wav").string();
    if (!write_noise_wav(long_file, uint64_t(minutes * 60 * kRate), 1)) return 1;
    std::vector<std::string> batch;
    for (int i = 0; i < 8; ++i) {
        const std::string path = (dir / "batch_in" / ("in" + std::to_string(i) + ".wav")).string();
        if (!write_noise_wav(path, uint64_t(minutes / 10 * 60 * kRate), 100 + uint32_t(i))) return 1;
        batch.push_back(path);
    }

    std::printf("cores %u, load average before: %s\n", cores, load_average().c_str());
    const std::string out = (dir / "long_out.wav").string();
    bool ok = compare("one file, good, 44100->48000", jobs, {"-r", "48000", "-f", "s16le", long_file, out}) &&
              compare("one file, high, 44100->48000", jobs,
                      {"-r", "48000", "--quality", "high", "-f", "s16le", long_file, out});
    std::vector<std::string> batch_args = {"-r", "48000", "-f", "s16le", "-o", (dir / "batch_out").string()};
    batch_args.insert(batch_args.end(), batch.begin(), batch.end());
    ok = ok && compare("batch of 8, good, 44100->48000", jobs, batch_args);
    std::printf("load average after: %s\n", load_average().c_str());
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
