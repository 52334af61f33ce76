// Signatures of audio containers and codecs at the start of a file.
#include "sniffing.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

struct signature {
    size_t offset;
    const char *bytes;
    size_t length;
    const char *name;
};

// Magic numbers that raw samples are most unlikely to start with. The WAV forms our own
// reader parses (RIFF/RF64 WAVE) are not here: they never reach the sniffer.
constexpr signature kSignatures[] = {
    {0, "RIFX", 4, "big-endian RIFX WAV"},
    {0, "riff\x2E\x91\xCF\x11", 8, "W64"},
    {0, "BW64", 4, "BW64"},
    {0, "fLaC", 4, "FLAC"},
    {0, "OggS", 4, "Ogg"},
    {0, "caff", 4, "CAF"},
    {0, "ID3", 3, "ID3-tagged audio, such as MP3"},
    {0, ".snd", 4, "Sun/NeXT AU"},
    {0, "dns.", 4, "Sun/NeXT AU"},
    {0, "wvpk", 4, "WavPack"},
    {0, "MAC ", 4, "Monkey's Audio"},
    {0, "TTA1", 4, "TTA"},
    {0, "MPCK", 4, "Musepack"},
    {0, "MP+", 3, "Musepack"},
    {0, "#!AMR", 5, "AMR"},
    {0, "NIST_1A", 7, "NIST SPHERE"},
    {0, "Creative Voice File", 19, "VOC"},
    {0, "DSD ", 4, "DSF"},
    {0, "FRM8", 4, "DSDIFF"},
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8, "ASF/WMA"},
    {0, ".ra\xFD", 4, "RealAudio"},
    {0, "MThd", 4, "MIDI"},
    {4, "ftyp", 4, "MP4/M4A"},
};

// The FORM container: AIFF, AIFC or 8SVX by its form type.
const char *sniff_form(const unsigned char *h, size_t n) {
    if (n < 12 || std::memcmp(h, "FORM", 4) != 0) return nullptr;
    if (std::memcmp(h + 8, "AIFF", 4) == 0) return "AIFF";
    if (std::memcmp(h + 8, "AIFC", 4) == 0) return "AIFC";
    if (std::memcmp(h + 8, "8SVX", 4) == 0) return "8SVX";
    return nullptr;
}

// Length in bytes of the MPEG audio frame whose header starts h, or 0 when the four bytes
// are no valid header (a free-format bit rate counts as invalid: its length is unknown).
uint32_t mpeg_frame_length(const unsigned char *h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const unsigned version = (h[1] >> 3) & 3; // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
    const unsigned layer = (h[1] >> 1) & 3;   // 1: III, 2: II, 3: I
    const unsigned bitrate_index = h[2] >> 4;
    const unsigned rate_index = (h[2] >> 2) & 3;
    const unsigned padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;

    static const uint16_t kBitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG 1, layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG 1, layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG 1, layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG 2/2.5, layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG 2/2.5, II and III
    };
    static const uint32_t kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const uint32_t bitrate = uint32_t{kBitrates[table][bitrate_index]} * 1000;
    const uint32_t rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    if (layer == 3) return (12 * bitrate / rate + padding) * 4;
    const uint32_t slots = layer == 1 && !mpeg1 ? 72 : 144;
    return slots * bitrate / rate + padding;
}

// Length of the ADTS (AAC) frame whose header starts h, or 0.
uint32_t adts_frame_length(const unsigned char *h) {
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0; // sync, layer 00
    if (((h[2] >> 2) & 0xF) > 12) return 0;                // sampling frequency index
    const uint32_t length = (uint32_t{h[3]} & 3) << 11 | uint32_t{h[4]} << 3 | h[5] >> 5;
    return length >= 7 ? length : 0;
}

// A frame header at the start and a second one where the first frame ends.
bool two_frames(const unsigned char *h, size_t n, uint32_t (*frame_length)(const unsigned char *)) {
    if (n < 8) return false;
    const uint32_t first = frame_length(h);
    if (first == 0 || first > n - 8) return false;
    return frame_length(h + first) != 0 && (h[first + 1] & 0xFE) == (h[1] & 0xFE);
}

} // namespace

const char *sniff_audio_bytes(const unsigned char *head, size_t n) {
    for (const signature &s : kSignatures)
        if (n >= s.offset + s.length && std::memcmp(head + s.offset, s.bytes, s.length) == 0) return s.name;
    if (const char *form = sniff_form(head, n)) return form;
    if (two_frames(head, n, mpeg_frame_length)) return "MPEG audio";
    if (two_frames(head, n, adts_frame_length)) return "AAC (ADTS)";
    return nullptr;
}

const char *sniff_audio_file(const char *path) {
    FILE *file = fopen_utf8(path, "rb");
    if (!file) return nullptr;
    unsigned char head[kSniffBytes];
    const size_t n = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return sniff_audio_bytes(head, n);
}
