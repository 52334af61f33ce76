/* resample.c - converts one second of a stereo 1 kHz tone from 44100 Hz to 48000 Hz with a
 * stream of its own, and checks the one promise every stream keeps: N input frames give
 * exactly ceil(N * out_rate / in_rate) output frames, all of them finite.
 * Exit status 0 on success. */
#include <math.h>
#include <stdio.h>

#include <vorl/vorl.h>

#define IN_RATE 44100u
#define OUT_RATE 48000u
#define CHANNELS 2u
#define BLOCK_FRAMES 1024u
#define OUT_CAPACITY 4096u

static int failed(const char *call, vorl_status status) {
    fprintf(stderr, "resample: %s: %s\n", call, vorl_status_string(status));
    return 1;
}

/* Checks and counts the frames that a process or finish call delivered. */
static int take_output(const float *out, size_t frames, unsigned long long *total) {
    size_t i;
    for (i = 0; i < frames * CHANNELS; ++i)
        if (!isfinite(out[i]) || fabsf(out[i]) > 1.0f) return 0;
    *total += frames;
    return 1;
}

int main(void) {
    static float in[BLOCK_FRAMES * CHANNELS], out[OUT_CAPACITY * CHANNELS];
    const double pi = 3.14159265358979323846;
    unsigned long long produced = 0, expected;
    vorl_info info = {0};
    vorl_config config;
    vorl_stream *stream = NULL;
    vorl_status status;
    size_t got, i;
    unsigned frame = 0;
    int ok = 1;

    info.size = sizeof info;
    if ((status = vorl_get_info(&info)) != VORL_OK) return failed("vorl_get_info", status);

    if ((status = vorl_config_init(&config, sizeof config)) != VORL_OK) return failed("vorl_config_init", status);
    config.in_rate = IN_RATE;
    config.out_rate = OUT_RATE;
    config.channels = CHANNELS;
    config.max_block = BLOCK_FRAMES; /* preallocated: no allocation while converting */
    if ((status = vorl_stream_create(&config, &stream)) != VORL_OK) return failed("vorl_stream_create", status);

    /* One block at a time; all pending output is collected before the next block goes in. */
    while (ok && frame < IN_RATE) {
        size_t frames = IN_RATE - frame < BLOCK_FRAMES ? IN_RATE - frame : BLOCK_FRAMES;
        for (i = 0; i < frames; ++i) {
            float sample = (float)(0.5 * sin(2.0 * pi * 1000.0 * (double)(frame + i) / IN_RATE));
            in[i * CHANNELS] = sample;
            in[i * CHANNELS + 1] = -sample;
        }
        frame += (unsigned)frames;
        status = vorl_stream_process(stream, in, frames, out, OUT_CAPACITY, &got);
        while (status == VORL_OK && got > 0 && (ok = take_output(out, got, &produced)))
            status = vorl_stream_process(stream, NULL, 0, out, OUT_CAPACITY, &got);
        if (status != VORL_OK) ok = !failed("vorl_stream_process", status);
    }
    /* End of input: drain the filters until nothing more comes. */
    while (ok) {
        status = vorl_stream_finish(stream, out, OUT_CAPACITY, &got);
        if (status != VORL_OK) ok = !failed("vorl_stream_finish", status);
        else if (got == 0) break;
        else ok = take_output(out, got, &produced);
    }
    vorl_stream_destroy(&stream);
    if (!ok) return 1;

    expected = ((unsigned long long)IN_RATE * OUT_RATE + IN_RATE - 1) / IN_RATE;
    printf("resample: libvorl %s: %u frames at %u Hz -> %llu frames at %u Hz\n", info.version, IN_RATE,
           IN_RATE, produced, OUT_RATE);
    if (produced != expected) {
        fprintf(stderr, "resample: expected %llu frames\n", expected);
        return 1;
    }
    return 0;
}
