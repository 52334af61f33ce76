/* vorl.h - public interface of libvorl, the VORL sample-rate conversion library.
 *
 * A stream converts interleaved 32-bit float frames (full scale +-1.0) from one sample
 * rate to another. Streams are made directly from a configuration, or opened on a shared,
 * reference-counted plan that holds the filter tables once for many streams.
 *
 * Conventions of every call:
 *   - Every call except vorl_status_string returns a vorl_status.
 *   - Out-parameters are cleared first, so a failed call leaves a null holder or 0 frames.
 *   - Objects are released through a holder (the address of the caller's pointer), which the
 *     release call sets to null.
 *   - Counts named *_frames or *_capacity are frames: one sample per channel. A buffer of
 *     n frames holds n * channels floats.
 *   - Threads: the library starts no threads and takes no locks. A plan may be opened,
 *     released and have its streams destroyed from several threads at once; each stream is
 *     used by one thread at a time.
 */
#ifndef VORL_VORL_H
#define VORL_VORL_H

#define VORL_VERSION_MAJOR 3
#define VORL_VERSION_MINOR 0
#define VORL_VERSION_PATCH 1

#if defined(_WIN32) && defined(VORL_BUILDING_SHARED)
#define VORL_API __declspec(dllexport)
#elif defined(_WIN32)
#define VORL_API
#elif defined(__GNUC__)
#define VORL_API __attribute__((visibility("default")))
#else
#define VORL_API
#endif

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------------------- */

typedef int32_t vorl_status;

#define VORL_OK 0
#define VORL_ERR_INVALID (-1)     /* "invalid argument or state" */
#define VORL_ERR_UNSUPPORTED (-2) /* "unsupported configuration" */
#define VORL_ERR_NOMEM (-3)       /* "out of memory" */
#define VORL_ERR_FAILED (-4)      /* "resampling failed; discard this stream" */

/* ---- Constants ---------------------------------------------------------------------- */

#define VORL_INFO_SIZE 32   /* size of vorl_info as written by the library */
#define VORL_CONFIG_SIZE 32 /* size of vorl_config */
#define VORL_MAX_CHANNELS 8

#define VORL_QUALITY_FAST 0
#define VORL_QUALITY_GOOD 1
#define VORL_QUALITY_HIGH 2
#define VORL_QUALITY_BEST 3 /* flat to 0.45 x the lower rate, 150 dB of rejection */

/* dither_flags: bits 0-1 the dither mode, bits 2-3 the integer word length of the output. */
#define VORL_DITHER_TPDF 1
#define VORL_DITHER_SHAPED 2
#define VORL_OUTPUT_16BIT 4
#define VORL_OUTPUT_24BIT 8

/* ---- Records ------------------------------------------------------------------------ */

/* Identification of the library. Set size to the record's size (at least 32) before the
 * call; only the first 32 bytes are written and size becomes 32. The texts are static. */
typedef struct vorl_info {
    uint32_t size;
    const char *version;        /* "3.0.1" */
    const char *identification; /* a product line and a rights line */
    uint64_t max_channels;      /* 8 */
} vorl_info;

/* Configuration of a plan or stream; fill it with vorl_config_init first. */
typedef struct vorl_config {
    uint32_t size;         /* 32 */
    uint32_t in_rate;      /* input rate in Hz, non-zero */
    uint32_t out_rate;     /* output rate in Hz, non-zero */
    uint32_t channels;     /* interleaved channels per frame, 1 to 8 */
    uint32_t quality;      /* VORL_QUALITY_FAST, _GOOD (default), _HIGH or _BEST */
    uint32_t dither_flags; /* 0, or a dither mode ORed with an output word length */
    uint32_t decimate;     /* 2 or more forces a cascade of 2:1 decimation stages */
    uint32_t max_block;    /* largest input block in frames per process call; 0: no limit.
                              Non-zero makes the stream preallocate everything so that no
                              process or finish call allocates memory. */
} vorl_config;

/* A shared, immutable resampling setup with an atomic reference count. */
typedef struct vorl_plan vorl_plan;

/* One conversion: its own delay lines, positions, queues and dither state. */
typedef struct vorl_stream vorl_stream;

/* ---- Library ------------------------------------------------------------------------ */

/* Fills *info. VORL_ERR_INVALID when info is null or info->size < 32. */
VORL_API vorl_status vorl_get_info(vorl_info *info);

/* The static text of a status value; never null ("unknown VORL status" for other values). */
VORL_API const char *vorl_status_string(vorl_status status);

/* Writes the defaults into the first 32 bytes of *config: size 32, quality good, all other
 * fields 0. VORL_ERR_INVALID when config is null or size < 32. */
VORL_API vorl_status vorl_config_init(vorl_config *config, uint32_t size);

/* ---- Plans -------------------------------------------------------------------------- */

/* Builds the filter tables for config once, to be shared by any number of streams opened
 * with vorl_stream_open. On success *plan_out holds a plan with one reference, owned by the
 * caller (give it back with vorl_plan_release). On failure *plan_out is null and nothing is
 * left allocated: VORL_ERR_INVALID for a null plan_out or a bad configuration (size below
 * 32, a zero rate, channels outside 1..8, quality above 3, dither_flags other than 0, 5, 6,
 * 9, 10); VORL_ERR_UNSUPPORTED ("unsupported configuration") for a rate pair beyond the
 * library's limits, whose filter would have to run at more than 2^32 - 1 Hz or need a
 * transform of more than 4194304 points (refused before any filter is designed; every
 * ordinary pair of audio rates is served); VORL_ERR_NOMEM when memory runs out.
 * config->max_block is applied to every stream opened on the plan. */
VORL_API vorl_status vorl_plan_create(const vorl_config *config, vorl_plan **plan_out);

/* Drops the reference *holder holds and nulls *holder; a null *holder is fine. A plan may
 * be released while streams opened on it are alive: it is freed with the last of them.
 * VORL_ERR_INVALID when holder is null. */
VORL_API vorl_status vorl_plan_release(vorl_plan **holder);

/* ---- Streams ------------------------------------------------------------------------ */

/* Creates a stream of its own for config (no plan involved); the caller owns it and frees
 * it with vorl_stream_destroy. On failure *stream_out is null and nothing is left
 * allocated; the statuses are those of vorl_plan_create, VORL_ERR_UNSUPPORTED included
 * (a null stream_out is VORL_ERR_INVALID). */
VORL_API vorl_status vorl_stream_create(const vorl_config *config, vorl_stream **stream_out);

/* Opens a new stream on plan. The stream shares the plan's tables, owns everything that
 * changes, and holds a reference to the plan until it is destroyed; it starts exactly as a
 * stream created from the plan's configuration. On failure *stream_out is null and the
 * plan's reference count is unchanged: VORL_ERR_INVALID (null stream_out or plan) or
 * VORL_ERR_NOMEM (memory, or 2^31 - 1 references already held). Safe to call from several
 * threads on one plan. */
VORL_API vorl_status vorl_stream_open(vorl_plan *plan, vorl_stream **stream_out);

/* Frees the stream (and the plan, if the stream held its last reference) and nulls
 * *holder; a null *holder is fine. VORL_ERR_INVALID when holder is null. */
VORL_API vorl_status vorl_stream_destroy(vorl_stream **holder);

/* Consumes all in_frames frames of in and writes up to out_capacity frames of output to out,
 * their number to *out_frames. Input is never refused for lack of output room: output that
 * does not fit stays in the stream; collect it with further calls with in null and in_frames
 * 0 until they report 0 frames. With in_frames 0, in is not read.
 * VORL_ERR_INVALID, with nothing changed: null out_frames, stream or out (even with
 * out_capacity 0); in null with in_frames > 0; input after vorl_stream_finish; in_frames
 * above max_block of a stream with a non-zero max_block; in_frames or out_capacity so large
 * that the buffer's size in bytes would overflow.
 * Failures inside the stream: VORL_ERR_NOMEM (a buffer could not grow, or would have to grow
 * in a stream with a non-zero max_block because output was left uncollected), VORL_ERR_INVALID
 * (a count would overflow), VORL_ERR_FAILED (the signal could not be processed, e.g. a
 * non-finite sample). Input may then be partly consumed: the stream is broken, every later
 * process or finish call with valid arguments returns VORL_ERR_FAILED; destroy it.
 * On any failure *out_frames is 0. */
VORL_API vorl_status vorl_stream_process(vorl_stream *stream, const float *in, size_t in_frames,
                                         float *out, size_t out_capacity, size_t *out_frames);

/* Ends the input and writes up to out_capacity frames of the remaining output to out, their
 * number to *out_frames. Call it until it reports 0 frames; the stream has then produced
 * exactly ceil(N * out_rate / in_rate) frames for N input frames. From the first call on,
 * vorl_stream_process takes no more input. Errors as for vorl_stream_process (the argument
 * checks are null out_frames, stream or out, and an oversized out_capacity). */
VORL_API vorl_status vorl_stream_finish(vorl_stream *stream, float *out, size_t out_capacity,
                                        size_t *out_frames);

#ifdef __cplusplus
}
#endif

#endif /* VORL_VORL_H */
