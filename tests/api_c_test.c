/* The calls for integrators used from C: expected length, look-ahead, output bound, int16
 * planar buffers with the saturation counter, and reset. Exit status 0 on success. */
#include <stdio.h>
#include <string.h>

#include "vorl/vorl.h"

/* Has to stay a multiple of 1000, because convert() hands over whole blocks of 1000 and would read
   past the planes otherwise. */
#define FRAMES 4000

/* Returns 1 so that main can end with it directly. VORL_OK is passed where a result was wrong
   although no call reported an error. */
static int fail(const char *what, vorl_status status) {
    fprintf(stderr, "api_c_test: %s: %s\n", what, vorl_status_string(status));
    return 1;
}

/* Converts the two planes in blocks of 1000 frames, each call with exactly the bound as its
 * capacity, and returns the number of frames (0 on failure). */
static size_t convert(vorl_stream *stream, int16_t *left, int16_t *right, int16_t *out, size_t capacity) {
    /* The record points at this array, so changing its two entries moves the input on to the next
       block without touching in.planes. */
    void *in_planes[2];
    vorl_buffer in, o;
    size_t total = 0, got = 0, bound = 0, pos;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.format = VORL_FORMAT_S16;
    in.layout = VORL_LAYOUT_PLANAR;
    in.planes = in_planes;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.format = VORL_FORMAT_S16;
    o.layout = VORL_LAYOUT_INTERLEAVED;
    for (pos = 0; pos < FRAMES; pos += 1000) {
        in_planes[0] = left + pos;
        in_planes[1] = right + pos;
        in.frames = 1000;
        /* The bound is asked for anew before each call and checked against the space left.
           `capacity` and `total` are in frames, so the output position is total * 2 samples. */
        if (vorl_stream_output_bound(stream, 1000, &bound) != VORL_OK || total + bound > capacity) return 0;
        o.data = out + total * 2;
        o.frames = bound;
        if (vorl_stream_process_buffers(stream, &in, &o, &got) != VORL_OK || got > bound) return 0;
        total += got;
    }
    /* With no further input the bound has to be exact: a single finish call must give precisely
       that many frames, not just at most. */
    if (vorl_stream_output_bound(stream, 0, &bound) != VORL_OK || total + bound > capacity) return 0;
    o.data = out + total * 2;
    o.frames = bound;
    if (vorl_stream_finish_buffers(stream, &o, &got) != VORL_OK || got != bound) return 0;
    return total + got;
}

int main(void) {
    static int16_t left[FRAMES], right[FRAMES], first[6000 * 2], second[6000 * 2];
    vorl_config config;
    vorl_stream *stream = NULL;
    vorl_status status;
    uint64_t expected = 0, lookahead = 0, saturated = 0;
    size_t i, a, b;

    if (sizeof(vorl_buffer) < 32) return fail("record size", VORL_OK);
    for (i = 0; i < FRAMES; ++i) {
        /* Steps through the int16 range: i = 0 gives -32768 and i = 1 gives -24849. */
        left[i] = (int16_t)((int)(i * 7919u % 65536u) - 32768);
        right[i] = (int16_t)(i % 2 ? 32767 : -32768);
    }
    if ((status = vorl_config_init(&config, sizeof config)) != VORL_OK) return fail("vorl_config_init", status);
    config.in_rate = 44100;
    config.out_rate = 48000;
    config.channels = 2;
    config.dither_flags = VORL_DITHER_TPDF | VORL_OUTPUT_16BIT;
    config.max_block = 1000;
    if ((status = vorl_stream_create(&config, &stream)) != VORL_OK) return fail("vorl_stream_create", status);
    /* 4000 * 48000 / 44100 = 4353.74, rounded up to 4354. */
    if ((status = vorl_expected_frames(44100, 48000, FRAMES, &expected)) != VORL_OK || expected != 4354)
        return fail("vorl_expected_frames", status);
    if ((status = vorl_stream_latency(stream, &lookahead)) != VORL_OK || lookahead == 0)
        return fail("vorl_stream_latency", status);

    a = convert(stream, left, right, first, 6000);
    /* Also catches a failed conversion, since convert() then returns 0. */
    if (a != expected) return fail("first conversion", VORL_OK);
    /* Has to be read before the reset, which clears the counter. */
    if ((status = vorl_stream_saturated_samples(stream, &saturated)) != VORL_OK || saturated == 0)
        return fail("saturation counter", status);
    if ((status = vorl_stream_reset(stream)) != VORL_OK) return fail("vorl_stream_reset", status);
    b = convert(stream, left, right, second, 6000);
    /* The lengths are compared first, so memcmp covers frames both runs have written. As dither is
       on, equal bytes also need the reset to restart the dither sequence. */
    if (b != a || memcmp(first, second, a * 2 * sizeof(int16_t)) != 0) return fail("after reset", VORL_OK);
    if ((status = vorl_stream_destroy(&stream)) != VORL_OK) return fail("vorl_stream_destroy", status);
    return 0;
}
