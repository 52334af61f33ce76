// Writes a short, deterministic stereo multitone test signal as a 16-bit 44100 Hz WAV file.
//
//   gen_signal <output.wav> [seconds]      (default 3 seconds, at most 600)
//
// Left: 440, 1000 and 5000 Hz; right: 997, 3000 and 15000 Hz (a tone near the top of the
// band shows the converter's lowpass when going down in rate). Each tone at -12 dBFS, with
// 20 ms fades at both ends so that the signal starts and stops without a click.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint16_t kChannels = 2;
constexpr double kPi = 3.14159265358979323846;
constexpr double kToneAmplitude = 0.25; // -12 dBFS; three tones peak below full scale
constexpr double kFadeSeconds = 0.02;

const double kLeftTones[] = {440.0, 1000.0, 5000.0};
const double kRightTones[] = {997.0, 3000.0, 15000.0};

void put16(std::vector<unsigned char> &b, uint32_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char> &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put_id(std::vector<unsigned char> &b, const char *id) { b.insert(b.end(), id, id + 4); }

int16_t sample(const double (&tones)[3], uint64_t n, uint64_t frames) {
    const double t = static_cast<double>(n) / kRate;
    double x = 0.0;
    for (double f : tones) x += kToneAmplitude * std::sin(2.0 * kPi * f * t);
    const double fade_frames = kFadeSeconds * kRate;
    const double edge = static_cast<double>(n < frames - 1 - n ? n : frames - 1 - n);
    if (edge < fade_frames) x *= edge / fade_frames;
    return static_cast<int16_t>(std::lround(x * 32767.0));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <output.wav> [seconds]\n", argv[0]);
        return 1;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : 3.0;
    if (!(seconds > 0.0 && seconds <= 600.0)) {
        std::fprintf(stderr, "%s: seconds must be above 0 and at most 600\n", argv[0]);
        return 1;
    }
    const auto frames = static_cast<uint64_t>(seconds * kRate);
    const uint32_t data_bytes = static_cast<uint32_t>(frames * kChannels * 2);

    std::vector<unsigned char> wav;
    put_id(wav, "RIFF");
    put32(wav, 36 + data_bytes);
    put_id(wav, "WAVE");
    put_id(wav, "fmt ");
    put32(wav, 16);
    put16(wav, 1); // integer PCM
    put16(wav, kChannels);
    put32(wav, kRate);
    put32(wav, kRate * kChannels * 2);
    put16(wav, kChannels * 2);
    put16(wav, 16);
    put_id(wav, "data");
    put32(wav, data_bytes);
    for (uint64_t n = 0; n < frames; ++n) {
        put16(wav, static_cast<uint16_t>(sample(kLeftTones, n, frames)));
        put16(wav, static_cast<uint16_t>(sample(kRightTones, n, frames)));
    }

    FILE *out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(wav.data(), 1, wav.size(), out) == wav.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
