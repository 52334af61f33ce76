/* Reference conversion for the Python package's tests: reads interleaved 32-bit floats from
 * standard input, converts them with libvorl exactly as a C caller would and writes the
 * output floats to standard output.
 *
 * usage: vorl_reference_convert IN_RATE OUT_RATE CHANNELS QUALITY DITHER_FLAGS DECIMATE BLOCK [plan]
 *
 * BLOCK frames go into each process call (and become max_block); output is collected 1000
 * frames at a time. With "plan" the stream is opened on a plan instead of created directly.
 * Exit status 1 with the library's status text on standard error when a call fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorl/vorl.h"

#define OUT_CAPACITY 1000

static int fail(const char *call, vorl_status status) {
    fprintf(stderr, "%s: %s\n", call, vorl_status_string(status));
    return 1;
}

static float *read_all(size_t *count) {
    size_t capacity = 1 << 16, used = 0, got;
    float *data = malloc(capacity * sizeof *data);
    while (data && (got = fread(data + used, sizeof *data, capacity - used, stdin)) > 0) {
        used += got;
        if (used == capacity) {
            float *grown = realloc(data, 2 * capacity * sizeof *data);
            if (!grown) {
                free(data);
                return NULL;
            }
            data = grown;
            capacity *= 2;
        }
    }
    *count = used;
    return data;
}

static int write_frames(const float *frames, size_t count, unsigned channels) {
    return fwrite(frames, sizeof *frames * channels, count, stdout) == count ? 0 : -1;
}

int main(int argc, char **argv) {
    static float out[OUT_CAPACITY * VORL_MAX_CHANNELS];
    vorl_config config;
    vorl_plan *plan = NULL;
    vorl_stream *stream = NULL;
    vorl_status status;
    size_t samples = 0, frames, block, start, got;
    float *in;

    if (argc != 8 && !(argc == 9 && strcmp(argv[8], "plan") == 0)) {
        fprintf(stderr, "usage: %s IN_RATE OUT_RATE CHANNELS QUALITY DITHER_FLAGS DECIMATE BLOCK [plan]\n", argv[0]);
        return 2;
    }
    if ((status = vorl_config_init(&config, sizeof config)) != VORL_OK) return fail("vorl_config_init", status);
    config.in_rate = (uint32_t)strtoul(argv[1], NULL, 10);
    config.out_rate = (uint32_t)strtoul(argv[2], NULL, 10);
    config.channels = (uint32_t)strtoul(argv[3], NULL, 10);
    config.quality = (uint32_t)strtoul(argv[4], NULL, 10);
    config.dither_flags = (uint32_t)strtoul(argv[5], NULL, 10);
    config.decimate = (uint32_t)strtoul(argv[6], NULL, 10);
    block = strtoul(argv[7], NULL, 10);
    config.max_block = (uint32_t)block;
    if (block == 0 || config.channels == 0 || config.channels > VORL_MAX_CHANNELS) {
        fprintf(stderr, "BLOCK must be positive and CHANNELS 1 to %d\n", VORL_MAX_CHANNELS);
        return 2;
    }

    if (argc == 9) {
        if ((status = vorl_plan_create(&config, &plan)) != VORL_OK) return fail("vorl_plan_create", status);
        status = vorl_stream_open(plan, &stream);
        vorl_plan_release(&plan);
        if (status != VORL_OK) return fail("vorl_stream_open", status);
    } else if ((status = vorl_stream_create(&config, &stream)) != VORL_OK) {
        return fail("vorl_stream_create", status);
    }

    if (!(in = read_all(&samples))) return fail("reading standard input", VORL_ERR_NOMEM);
    frames = samples / config.channels;
    for (start = 0; start < frames; start += block) {
        size_t count = frames - start < block ? frames - start : block;
        const float *from = in + start * config.channels;
        do {
            if ((status = vorl_stream_process(stream, from, count, out, OUT_CAPACITY, &got)) != VORL_OK)
                return fail("vorl_stream_process", status);
            if (write_frames(out, got, config.channels) != 0) return fail("writing", VORL_OK);
            from = NULL;
            count = 0;
        } while (got > 0);
    }
    do {
        if ((status = vorl_stream_finish(stream, out, OUT_CAPACITY, &got)) != VORL_OK)
            return fail("vorl_stream_finish", status);
        if (write_frames(out, got, config.channels) != 0) return fail("writing", VORL_OK);
    } while (got > 0);

    vorl_stream_destroy(&stream);
    free(in);
    return fflush(stdout) == 0 ? 0 : 1;
}
