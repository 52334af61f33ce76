/* The public header used from C: converts a buffer at equal rates through a plan-opened
 * stream and checks that every frame comes back unchanged. Exit status 0 on success. */
#include <stdio.h>
#include <string.h>

#include "vorl/vorl.h"

/* The send loop passes 1000 frames on every call, so this has to stay a multiple of 1000, or the
   last call would read past the end of in. */
#define FRAMES 3000
#define CHANNELS 2

static int fail(const char *what, vorl_status status) {
    fprintf(stderr, "c_api_test: %s: %s\n", what, vorl_status_string(status));
    return 1;
}

int main(void) {
    static float in[FRAMES * CHANNELS], out[FRAMES * CHANNELS], buf[1024 * CHANNELS];
    vorl_info info;
    vorl_config config;
    vorl_plan *plan = NULL;
    vorl_stream *stream = NULL;
    vorl_status status;
    size_t got = 0, total = 0, i;

    if (sizeof(vorl_info) != 32 || sizeof(vorl_config) != 32) return fail("record sizes", VORL_OK);
    info.size = sizeof info;
    if ((status = vorl_get_info(&info)) != VORL_OK) return fail("vorl_get_info", status);
    if (strcmp(info.version, "3.0.1") != 0) return fail("version", VORL_OK);

    /* The remainder lies in 0..2000, so samples run from -1000/1024 to 1000/1024, and dividing by
       a power of two is exact in float. For i = 1 the remainder is 1916, which gives 916/1024 =
       0.89453125. */
    for (i = 0; i < FRAMES * CHANNELS; ++i) in[i] = (float)((int)(i * 7919u % 2001u) - 1000) / 1024.0f;

    if ((status = vorl_config_init(&config, sizeof config)) != VORL_OK) return fail("vorl_config_init", status);
    config.in_rate = 44100;
    config.out_rate = 44100;
    config.channels = CHANNELS;
    config.max_block = 1000;
    if ((status = vorl_plan_create(&config, &plan)) != VORL_OK) return fail("vorl_plan_create", status);
    if ((status = vorl_stream_open(plan, &stream)) != VORL_OK) return fail("vorl_stream_open", status);
    /* The plan is released while the stream still has all its work to do: a stream must go on
       working without the caller's plan. The release also has to clear the caller's pointer. */
    if ((status = vorl_plan_release(&plan)) != VORL_OK || plan != NULL) return fail("vorl_plan_release", status);

    for (i = 0; i < FRAMES; i += 1000) {
        if ((status = vorl_stream_process(stream, in + i * CHANNELS, 1000, buf, 1024, &got)) != VORL_OK)
            return fail("vorl_stream_process", status);
        /* Checked before the copy, which could otherwise run past the end of out. */
        if (total + got > FRAMES) return fail("too many frames", VORL_OK);
        memcpy(out + total * CHANNELS, buf, got * CHANNELS * sizeof(float));
        total += got;
    }
    /* buf holds 1024 frames per call, so finish is repeated until it hands back none. */
    do {
        if ((status = vorl_stream_finish(stream, buf, 1024, &got)) != VORL_OK) return fail("vorl_stream_finish", status);
        if (total + got > FRAMES) return fail("too many frames", VORL_OK);
        memcpy(out + total * CHANNELS, buf, got * CHANNELS * sizeof(float));
        total += got;
    } while (got > 0);
    if ((status = vorl_stream_destroy(&stream)) != VORL_OK || stream != NULL) return fail("vorl_stream_destroy", status);

    if (total != FRAMES) return fail("frame count", VORL_OK);
    /* Compares bits, with no tolerance: at equal rates the samples must come through untouched. */
    if (memcmp(in, out, sizeof in) != 0) return fail("converted frames differ", VORL_OK);
    return 0;
}
