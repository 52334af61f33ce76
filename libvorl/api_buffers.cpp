// The buffer calls: process and finish for float32, float64, int16 and int32 buffers,
// interleaved or planar. Float32 interleaved goes straight to the float calls; every other
// buffer moves through small interleaved float blocks on the stack:
//
//   caller's input --(to float)--> in_piece --> stream --> out_piece --(from float)--> caller's output
//
// Pieces change no output value: the stream's output does not depend on how its input is
// split, and every ready frame is collected before the next piece is pushed.
#include <cstdint>
#include <limits>

#include "handles.h"
#include "stage.h"
#include "vorl/vorl.h"

namespace {

constexpr size_t kPieceFrames = 256;

bool is_float_interleaved(const vorl_buffer *b) {
    return b->format == VORL_FORMAT_F32 && b->layout == VORL_LAYOUT_INTERLEAVED;
}

uint64_t sample_bytes(uint32_t format) {
    switch (format) {
    case VORL_FORMAT_F32: return 4;
    case VORL_FORMAT_F64: return 8;
    case VORL_FORMAT_S16: return 2;
    default: return 4;
    }
}

// The record is known, its frame count fits the float interface and its own byte size, and,
// when `needs_data`, every pointer a frame would be read or written through is there.
bool valid_buffer(const vorl_buffer *b, unsigned channels, bool needs_data) {
    if (b->size < sizeof(vorl_buffer) || b->reserved != 0) return false;
    if (b->format > VORL_FORMAT_S32 || b->layout > VORL_LAYOUT_PLANAR) return false;
    const uint64_t per_channel = UINT64_MAX / channels;
    if (b->frames > per_channel / 4 || b->frames > per_channel / sample_bytes(b->format)) return false;
    if (!needs_data) return true;
    if (b->layout == VORL_LAYOUT_INTERLEAVED) return b->data != nullptr;
    if (!b->planes) return false;
    for (unsigned c = 0; c < channels; ++c)
        if (!b->planes[c]) return false;
    return true;
}

// Address of sample (frame, channel) of a buffer of T.
template <typename T> T *sample_at(const vorl_buffer &b, unsigned channels, size_t frame, unsigned c) {
    if (b.layout == VORL_LAYOUT_INTERLEAVED) return static_cast<T *>(b.data) + frame * channels + c;
    return static_cast<T *>(b.planes[c]) + frame;
}

float to_float(float x) { return x; }
float to_float(double x) { return static_cast<float>(x); }
float to_float(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
// Rounded to single precision first, then scaled: INT32_MAX becomes exactly 1.0.
float to_float(int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

template <typename T>
void read_typed(const vorl_buffer &b, unsigned channels, size_t first, size_t count, float *dst) {
    for (size_t f = 0; f < count; ++f)
        for (unsigned c = 0; c < channels; ++c) dst[f * channels + c] = to_float(*sample_at<T>(b, channels, first + f, c));
}

// Frames first .. first + count - 1 of b as interleaved floats.
void read_frames(const vorl_buffer &b, unsigned channels, size_t first, size_t count, float *dst) {
    switch (b.format) {
    case VORL_FORMAT_F32: read_typed<float>(b, channels, first, count, dst); break;
    case VORL_FORMAT_F64: read_typed<double>(b, channels, first, count, dst); break;
    case VORL_FORMAT_S16: read_typed<int16_t>(b, channels, first, count, dst); break;
    default: read_typed<int32_t>(b, channels, first, count, dst); break;
    }
}

// x * full_scale rounded half away from zero and clamped to T's range; NaN gives the most
// negative value. In double precision every step is exact below 2^52, so int32 keeps every
// bit a float carries. A clamped sample is counted in *saturated.
template <typename T> T quantize(float x, double full_scale, uint64_t *saturated) {
    constexpr double lowest = std::numeric_limits<T>::min();
    constexpr double highest = std::numeric_limits<T>::max();
    double v = static_cast<double>(x) * full_scale;
    v = v >= 0.0 ? v + 0.5 : v - 0.5; // NaN takes the negative branch
    if (v >= highest + 1.0) {
        ++*saturated;
        return std::numeric_limits<T>::max();
    }
    if (!(v > lowest - 1.0)) { // also NaN
        ++*saturated;
        return std::numeric_limits<T>::min();
    }
    return static_cast<T>(static_cast<int64_t>(v)); // truncates toward zero
}

void store(float *dst, float x, uint64_t *) { *dst = x; }
void store(double *dst, float x, uint64_t *) { *dst = static_cast<double>(x); } // exact
void store(int16_t *dst, float x, uint64_t *saturated) { *dst = quantize<int16_t>(x, 32768.0, saturated); }
void store(int32_t *dst, float x, uint64_t *saturated) { *dst = quantize<int32_t>(x, 2147483648.0, saturated); }

template <typename T>
uint64_t write_typed(const vorl_buffer &b, unsigned channels, size_t first, size_t count, const float *src) {
    uint64_t saturated = 0;
    for (size_t f = 0; f < count; ++f)
        for (unsigned c = 0; c < channels; ++c) store(sample_at<T>(b, channels, first + f, c), src[f * channels + c], &saturated);
    return saturated;
}

// Writes count interleaved float frames to frames first .. first + count - 1 of b; returns
// the number of saturated samples.
uint64_t write_frames(const vorl_buffer &b, unsigned channels, size_t first, size_t count, const float *src) {
    switch (b.format) {
    case VORL_FORMAT_F32: return write_typed<float>(b, channels, first, count, src);
    case VORL_FORMAT_F64: return write_typed<double>(b, channels, first, count, src);
    case VORL_FORMAT_S16: return write_typed<int16_t>(b, channels, first, count, src);
    default: return write_typed<int32_t>(b, channels, first, count, src);
    }
}

// Where the output of one call goes: straight into the caller's float32 interleaved buffer,
// or piece by piece through `piece` and converted.
struct output_sink {
    const vorl_buffer &buffer;
    unsigned channels;
    bool direct;
    float *piece;
    size_t written = 0;
    uint64_t saturated = 0;

    size_t room() const { return buffer.frames - written; }
    float *target() const { return direct ? static_cast<float *>(buffer.data) + written * channels : piece; }
    size_t target_frames() const { return direct || room() < kPieceFrames ? room() : kPieceFrames; }
    void took(size_t frames) {
        if (!direct) saturated += write_frames(buffer, channels, written, frames, piece);
        written += frames;
    }
};

// One process call with n frames of `in`, then calls without input while they fill their
// whole target and room remains.
vorl_status push_and_collect(vorl_stream *stream, const float *in, size_t n, output_sink &sink) {
    for (;;) {
        const size_t cap = sink.target_frames();
        size_t got = 0;
        const vorl_status status = vorl_stream_process(stream, in, n, sink.target(), cap, &got);
        if (status != VORL_OK) return status;
        sink.took(got);
        in = nullptr;
        n = 0;
        if (got < cap || sink.room() == 0) return VORL_OK;
    }
}

} // namespace

extern "C" {

vorl_status vorl_stream_process_buffers(vorl_stream *stream, const vorl_buffer *in, const vorl_buffer *out,
                                        size_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    if (!stream || !out) return VORL_ERR_INVALID;
    const vorl::stage *root = stream->root;
    const unsigned channels = root->channels;
    const size_t in_frames = in ? in->frames : 0;
    if (!valid_buffer(out, channels, true) || (in && !valid_buffer(in, channels, in_frames > 0)))
        return VORL_ERR_INVALID;
    const bool direct_in = in_frames == 0 || is_float_interleaved(in);
    const float *in_floats = in_frames > 0 && direct_in ? static_cast<const float *>(in->data) : nullptr;
    if (direct_in && is_float_interleaved(out))
        return vorl_stream_process(stream, in_floats, in_frames, static_cast<float *>(out->data), out->frames,
                                   out_frames);

    // The refusals of vorl_stream_process for the whole call, before any piece is pushed.
    if ((root->draining && in_frames > 0) || (root->fixed_capacity && in_frames > root->max_block))
        return VORL_ERR_INVALID;
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;

    float in_piece[kPieceFrames * VORL_MAX_CHANNELS];
    float out_piece[kPieceFrames * VORL_MAX_CHANNELS];
    output_sink sink{*out, channels, is_float_interleaved(out), out_piece};
    vorl_status status = VORL_OK;
    if (direct_in) {
        status = push_and_collect(stream, in_floats, in_frames, sink);
    } else {
        for (size_t first = 0; first < in_frames && status == VORL_OK; first += kPieceFrames) {
            const size_t n = in_frames - first < kPieceFrames ? in_frames - first : kPieceFrames;
            read_frames(*in, channels, first, n, in_piece);
            status = push_and_collect(stream, in_piece, n, sink);
        }
    }
    if (status != VORL_OK) return status;
    stream->saturated += sink.saturated;
    *out_frames = sink.written;
    return VORL_OK;
}

vorl_status vorl_stream_finish_buffers(vorl_stream *stream, const vorl_buffer *out, size_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    if (!stream || !out) return VORL_ERR_INVALID;
    const unsigned channels = stream->root->channels;
    if (!valid_buffer(out, channels, true)) return VORL_ERR_INVALID;
    if (is_float_interleaved(out))
        return vorl_stream_finish(stream, static_cast<float *>(out->data), out->frames, out_frames);
    if (stream->failure != VORL_OK) return VORL_ERR_FAILED;

    float out_piece[kPieceFrames * VORL_MAX_CHANNELS];
    output_sink sink{*out, channels, false, out_piece};
    for (;;) {
        const size_t cap = sink.target_frames();
        size_t got = 0;
        const vorl_status status = vorl_stream_finish(stream, out_piece, cap, &got);
        if (status != VORL_OK) return status;
        sink.took(got);
        if (got < cap || sink.room() == 0) break;
    }
    stream->saturated += sink.saturated;
    *out_frames = sink.written;
    return VORL_OK;
}

} // extern "C"
