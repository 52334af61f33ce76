// Writes the seed inputs of the fuzz harnesses: fuzz_seeds <directory> creates
// <directory>/wav_input, <directory>/options and <directory>/library with one file per seed.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/wav_builder.h"

namespace {

bool write_seed(const std::string &directory, int index, const bytes &contents) {
    const std::string path = directory + "/seed_" + std::to_string(index);
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return std::fclose(file) == 0 && ok;
}

bool write_seeds(const std::string &directory, const std::vector<bytes> &seeds) {
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
    for (size_t i = 0; i < seeds.size(); ++i)
        if (!write_seed(directory, static_cast<int>(i), seeds[i])) return false;
    return true;
}

bytes audio(size_t count) {
    bytes b;
    for (size_t i = 0; i < count; ++i) b.push_back(static_cast<unsigned char>(i * 37 + 11));
    return b;
}

// Control bytes of the WAV harness (raw format, channels and length handling; output format),
// then the file.
bytes with_control(unsigned char control, unsigned char out_format, const bytes &file) {
    bytes b{control, out_format};
    b.insert(b.end(), file.begin(), file.end());
    return b;
}

std::vector<bytes> wav_seeds() {
    std::vector<bytes> files;
    files.push_back(wav_builder().header().chunk("fmt ", fmt_plain(1, 2, 44100, 16)).chunk("data", audio(64)).data);
    files.push_back(wav_builder().header().chunk("fmt ", fmt_plain(1, 1, 8000, 8)).chunk("data", audio(31)).data);
    files.push_back(wav_builder().header().chunk("fmt ", fmt_plain(1, 3, 48000, 24)).chunk("data", audio(90)).data);
    files.push_back(wav_builder().header().chunk("fmt ", fmt_plain(1, 2, 96000, 32)).chunk("data", audio(64)).data);
    files.push_back(wav_builder().header().chunk("fmt ", fmt_plain(3, 1, 44100, 32)).chunk("data", audio(64)).data);
    files.push_back(wav_builder().header()
                        .chunk("LIST", audio(13))
                        .chunk("fmt ", fmt_with_empty_extension(1, 2, 22050, 16))
                        .chunk("fact", bytes{4, 0, 0, 0})
                        .chunk("data", audio(40))
                        .data);
    files.push_back(wav_builder().header().chunk("fmt ", fmt_extensible(2, 48000, 24, 1)).chunk("data", audio(60)).data);
    files.push_back(wav_builder().header().chunk("fmt ", fmt_extensible(6, 48000, 32, 3)).chunk("data", audio(96)).data);
    files.push_back(wav_builder().header()
                        .chunk("fmt ", fmt_plain(1, 2, 44100, 16))
                        .chunk_header("data", 0xFFFFFFFFu)
                        .append(audio(50))
                        .data);
    files.push_back(wav_builder().header("RF64", 0xFFFFFFFFu)
                        .chunk("ds64", ds64_payload(200, 64, 16))
                        .chunk("fmt ", fmt_plain(1, 2, 44100, 16))
                        .chunk_header("data", 0xFFFFFFFFu)
                        .append(audio(64))
                        .data);
    files.push_back(wav_builder().header("RF64", 0xFFFFFFFFu)
                        .chunk("ds64", ds64_payload(300, 48, 12, {{"JUNK", 5}, {"bext", 3}}))
                        .chunk_header("JUNK", 0xFFFFFFFFu)
                        .append(audio(5))
                        .fill(1)
                        .chunk("fmt ", fmt_plain(1, 2, 44100, 16))
                        .chunk_header("bext", 0xFFFFFFFFu)
                        .append(audio(3))
                        .fill(1)
                        .chunk_header("data", 0xFFFFFFFFu)
                        .append(audio(48))
                        .data);
    files.push_back(audio(100)); // raw PCM, no header

    std::vector<bytes> seeds;
    // Raw f32le mono; s32le stereo; f64le in 3 channels with the data length ignored; u8 in 6
    // channels; s16le in 8 channels; s24le stereo with the data length ignored. The output
    // format goes round all six.
    const unsigned char controls[] = {0x00, 0x0B, 0x54, 0x2D, 0x39, 0x4A};
    for (size_t i = 0; i < files.size(); ++i)
        seeds.push_back(with_control(controls[i % 6], static_cast<unsigned char>(i % 6), files[i]));
    return seeds;
}

// Control byte of the option harness (bit 0: POSIXLY_CORRECT), then the words.
bytes command(unsigned char control, const std::vector<std::string> &words) {
    bytes b{control};
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) b.push_back(0);
        b.insert(b.end(), words[i].begin(), words[i].end());
    }
    return b;
}

std::vector<bytes> option_seeds() {
    const std::vector<std::vector<std::string>> lines = {
        {"in.wav", "-r", "48000", "out.wav"},
        {"--rate=44100", "--quality=high", "-d", "tpdf", "-f", "s16le", "in.wav"},
        {"-qI", "-D4", "--decimate=2", "-r48000", "-", "-"},
        {"--raw", "-R", "96000", "-c", "1", "--format", "s24le", "--rat", "44100", "in", "out"},
        {"-v", "2", "--allow-extreme-rates", "-r", "384000", "--overwrite", "-o", "dir", "a", "b", "c"},
        {"--in-rate", "-5", "--channels=70000", "--dither=shaped", "--ignorelength", "--quiet", "x"},
        {"--ra", "x", "--help=x", "--name=1", "-x", "-:", "--", "-r"},
        {"--help"},
        {"-H"},
        {"--license"},
        {"-r"},
        {"--output"},
    };
    std::vector<bytes> seeds;
    for (const auto &line : lines) {
        seeds.push_back(command(0, line));
        seeds.push_back(command(1, line));
    }
    return seeds;
}

// Script bytes of the library harness, field by field in the order it reads them.
struct script_bytes {
    bytes b;
    script_bytes &u8(unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    script_bytes &u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
    script_bytes &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
};

// Rate table positions of the harness.
enum rate_index : unsigned { R8000 = 1, R22050 = 5, R44100 = 8, R48000 = 9, R96000 = 12, R192000 = 14 };

struct config_choice {
    unsigned in_rate, out_rate, channels, quality, dither, decimate, max_block, how_made;
};

void library_header(script_bytes &s, const config_choice &c) {
    s.u8(1);                  // size 32
    s.u8(1).u8(c.in_rate);    // from the rate table
    s.u8(1).u8(c.out_rate);
    s.u8(c.channels).u8(c.quality).u8(c.dither).u8(c.decimate).u8(c.max_block).u8(c.how_made);
    s.u8(1).u16(0);           // no allocation failure
    s.u8(0);                  // the rates as chosen, whatever their ratio
    s.u32(12345);             // noise seed
    s.u16(8191);              // drain with capacity 8192
}

bytes library_script(const config_choice &c) {
    script_bytes s;
    library_header(s, c);
    s.u8(0).u8(6).u8(4).u8(1).u8(0); // push 2048 frames of noise, capacity 8192
    s.u8(3).u8(4).u8(0);             // collect with capacity 8192
    s.u8(1).u8(9).u16(1500).u8(3).u8(1).u8(3); // push 1500 frames of sine, capacity 4096
    s.u8(4).u8(0).u8(0);             // collect with capacity 0
    s.u8(5).u8(7).u8(7);             // finish with a capacity of 8 frames
    return s.b;
}

// Calls through buffer records: operation, shape (formats and layouts), record fault, then
// the arguments of the plain call.
bytes library_buffer_script(const config_choice &c) {
    script_bytes s;
    library_header(s, c);
    s.u8(24).u8(2 + 4 + 3 * 8).u8(0).u8(6).u8(4).u8(1);  // 2048 frames of a full-scale square, int16 planar in, int32 out
    s.u8(27).u8(1 * 8 + 32).u8(0).u8(4).u8(0);           // collect into float64 planar, capacity 8192
    s.u8(25).u8(1 + 2 * 8 + 32).u8(0).u8(9).u16(1500).u8(3).u8(3); // 1500 frames of sine, float64 in, int16 planar out
    s.u8(24).u8(0).u8(27).u8(1).u8(1).u8(2);             // an output record of too many frames
    s.u8(29).u8(3 * 8 + 32).u8(0).u8(7).u8(0);           // finish into int32 planar with the output bound's capacity
    return s.b;
}

std::vector<bytes> library_seeds() {
    const config_choice choices[] = {
        {R44100, R48000, 2, 1, 0, 0, 0, 0},
        {R48000, R44100, 1, 2, 137, 0, 128, 1},   // high, dither 5 (tpdf, 16 bits), max_block 2048
        {R96000, R44100, 2, 0, 0, 0, 0, 2},       // fast, on a plan kept open
        {R8000, R192000, 1, 1, 130, 0, 0, 0},     // dither 9 (tpdf, 24 bits)
        {R44100, R22050, 2, 1, 0, 162, 128, 1},   // decimate 2, max_block 2048
        {R192000, R8000, 8, 2, 138, 0, 0, 2},     // dither 6 (shaped, 16 bits)
        {R48000, R48000, 3, 1, 0, 0, 132, 0},     // max_block 1
    };
    std::vector<bytes> seeds;
    for (const auto &c : choices) {
        seeds.push_back(library_script(c));
        config_choice on_kept_plan = c;
        on_kept_plan.how_made += 30; // the same script on a stream opened on a kept plan
        seeds.push_back(library_script(on_kept_plan));
        seeds.push_back(library_buffer_script(on_kept_plan));
    }
    return seeds;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
        return 2;
    }
    const std::string root = argv[1];
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(root.c_str());
        return 1;
    }
    if (!write_seeds(root + "/wav_input", wav_seeds()) || !write_seeds(root + "/options", option_seeds()) ||
        !write_seeds(root + "/library", library_seeds())) {
        std::perror(root.c_str());
        return 1;
    }
    return 0;
}
