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
 *     used by one thread at a time. vorl_stream_split cuts one conversion into streams
 *     that different threads run as a pipeline; vorl_stream_start_at gives streams that
 *     convert segments of one input side by side, one thread each.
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

/* dither_flags: bits 0-1 the dither mode, bits 2-4 the integer word length of the output
   (exactly one of them). */
#define VORL_DITHER_TPDF 1
#define VORL_DITHER_SHAPED 2
#define VORL_OUTPUT_16BIT 4
#define VORL_OUTPUT_24BIT 8
#define VORL_OUTPUT_8BIT 16

/* vorl_buffer.format: the type of one sample. Floats are full scale +-1.0; integers full
 * scale 2^15 (int16) and 2^31 (int32). */
#define VORL_FORMAT_F32 0
#define VORL_FORMAT_F64 1
#define VORL_FORMAT_S16 2
#define VORL_FORMAT_S32 3

/* vorl_buffer.layout: one block of frames, or one block per channel. */
#define VORL_LAYOUT_INTERLEAVED 0
#define VORL_LAYOUT_PLANAR 1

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

/* Describes a caller's buffer of frames for vorl_stream_process_buffers and
 * vorl_stream_finish_buffers. Set size to sizeof(vorl_buffer); the library reads the record
 * and never keeps it or its pointers after the call. For input the frames are only read.
 *   interleaved: data points to frames * channels samples, frame after frame; planes unused.
 *   planar:      planes points to channels pointers, each to frames samples of one channel;
 *                data unused.
 * frames is the number of input frames, or the capacity of an output buffer in frames. */
typedef struct vorl_buffer {
    uint32_t size;       /* sizeof(vorl_buffer) */
    uint32_t format;     /* VORL_FORMAT_F32, _F64, _S16 or _S32 */
    uint32_t layout;     /* VORL_LAYOUT_INTERLEAVED or VORL_LAYOUT_PLANAR */
    uint32_t reserved;   /* 0 */
    void *data;          /* interleaved samples */
    void *const *planes; /* planar: one pointer per channel */
    size_t frames;       /* input frames, or output capacity in frames */
} vorl_buffer;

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

/* Writes ceil(in_frames * out_rate / in_rate) to *out_frames: the number of frames a stream
 * from in_rate to out_rate hands out in total for in_frames input frames. Exact for every
 * 64-bit in_frames. *out_frames is 0 after a failure: VORL_ERR_INVALID for a null
 * out_frames, a zero rate, or a result above 2^64 - 1. Safe from any thread. */
VORL_API vorl_status vorl_expected_frames(uint32_t in_rate, uint32_t out_rate, uint64_t in_frames,
                                          uint64_t *out_frames);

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
 * their number to *out_frames: every frame the input has made ready, as far as out_capacity
 * allows (vorl_stream_output_bound gives a capacity that always suffices). Input is never
 * refused for lack of output room: output that does not fit stays in the stream; collect it
 * with further calls with in null and in_frames 0 until they report 0 frames. With in_frames
 * 0, in is not read.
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

/* Returns the stream to the state it had right after vorl_stream_create or vorl_stream_open:
 * same configuration, same plan, no input seen, not finished, saturation counter 0. Its output
 * from then on is bit for bit that of a new stream. Allocates nothing and frees nothing, so it
 * is safe in a stream with a non-zero max_block where no call may allocate.
 * VORL_ERR_INVALID for a null stream; VORL_ERR_FAILED, with nothing changed, for a broken
 * stream (one whose process or finish call failed inside the stream): destroy that one. */
VORL_API vorl_status vorl_stream_reset(vorl_stream *stream);

/* Writes to *lookahead_frames how many input frames past a position the stream must have
 * taken before it has handed out all output up to that position. The output itself is
 * time-aligned with the input (there is no delay to remove): after N input frames, with all
 * pending output collected, at least ceil(max(0, N - lookahead) * out_rate / in_rate) frames
 * have been handed out; the rest follows with later input or with vorl_stream_finish.
 * It depends only on the configuration (the filters and their block sizes), not on the
 * stream's state (ask for it rather than hard-coding it: it changes with the filters).
 * Example: with a lookahead of 2000 at 44100 -> 48000 Hz, a stream that has taken 10000
 * frames has handed out at least ceil(8000 * 48000 / 44100) = 8708 frames; the output up to
 * input frame 8000 is complete, the rest follows the next 2000 input frames or the finish.
 * *lookahead_frames is 0 after a failure: VORL_ERR_INVALID for a null stream or
 * lookahead_frames. Reads the stream only: may run beside other reading calls on it. */
VORL_API vorl_status vorl_stream_latency(const vorl_stream *stream, uint64_t *lookahead_frames);

/* Writes to *out_capacity an output capacity in frames with which one vorl_stream_process
 * call with in_frames input frames leaves no output behind: the call hands out everything
 * that the input makes ready, and a following call without input would give 0 frames. With
 * in_frames 0 it is the rest of the whole output: one vorl_stream_finish call with that
 * capacity hands out everything still to come (it also covers a process call without input).
 * The bound follows the stream's state (input taken, output handed out) and the block
 * structure of its filters, so it is as small as a guarantee can be; it is never below what
 * the call actually gives.
 * *out_capacity is 0 after a failure: VORL_ERR_INVALID for a null stream or out_capacity, for
 * in_frames that vorl_stream_process would refuse (input after vorl_stream_finish, above a
 * non-zero max_block, or oversized), or when the bound itself is too large for a buffer of
 * floats; VORL_ERR_FAILED for a broken stream. Reads the stream only. */
VORL_API vorl_status vorl_stream_output_bound(const vorl_stream *stream, size_t in_frames,
                                              size_t *out_capacity);

/* vorl_stream_process for buffers of any format and layout: converts in->frames frames of in
 * (in may be null, or have 0 frames, to collect pending output only) and writes up to
 * out->frames frames into out, their number to *out_frames. Float32 interleaved on both sides
 * is exactly vorl_stream_process (no copies); other buffers go through a small conversion
 * block on the stack, with results bit for bit those of converting by hand:
 *   input:  float64 rounded to the nearest float; int16 times 2^-15; int32 rounded to the
 *           nearest float, then times 2^-31.
 *   output: float64 exact; int16 and int32 as x * 2^15 or x * 2^31 rounded half away from
 *           zero and saturated to the type's range (+1.0 gives 32767 and 2147483647), NaN
 *           giving the most negative value. The stream's dither_flags apply as for float
 *           output (the stream dithers and rounds to its word length before the conversion).
 *           Every saturated sample is counted (vorl_stream_saturated_samples).
 * Frames move through the stream in pieces, which changes no output value; the same rules as
 * vorl_stream_process apply to the whole call (max_block, input after finish, collecting
 * pending output before the next block in a stream with a non-zero max_block).
 * VORL_ERR_INVALID, with nothing changed: null out_frames, stream or out; a record whose size
 * is below sizeof(vorl_buffer), whose reserved field is not 0, or whose format or layout is
 * unknown; a null data (interleaved) or planes pointer or plane (planar) of out, or of in when
 * in->frames > 0; a frame count whose buffer size in bytes would overflow; and every refusal of
 * vorl_stream_process. Failures inside the stream as for vorl_stream_process: the stream is
 * then broken. On any failure *out_frames is 0. One thread at a time per stream. */
VORL_API vorl_status vorl_stream_process_buffers(vorl_stream *stream, const vorl_buffer *in,
                                                 const vorl_buffer *out, size_t *out_frames);

/* vorl_stream_finish for buffers of any format and layout: ends the input and writes up to
 * out->frames frames of the remaining output into out, converted as by
 * vorl_stream_process_buffers, their number to *out_frames. Call it until it reports 0
 * frames. Errors as for vorl_stream_finish and the record checks of
 * vorl_stream_process_buffers. */
VORL_API vorl_status vorl_stream_finish_buffers(vorl_stream *stream, const vorl_buffer *out,
                                                size_t *out_frames);

/* Writes to *count how many integer output samples vorl_stream_process_buffers and
 * vorl_stream_finish_buffers have saturated since the stream was created or last reset.
 * *count is 0 after a failure: VORL_ERR_INVALID for a null stream or count. Reads the stream
 * only. */
VORL_API vorl_status vorl_stream_saturated_samples(const vorl_stream *stream, uint64_t *count);

/* ---- Pipelines ---------------------------------------------------------------------- */

/* Cuts a fresh stream (no input taken yet) into two streams that run one after the other,
 * so that two threads can share one conversion. *stream keeps the front part: it converts
 * in_rate to an intermediate rate, undithered. *back_out receives a new stream for the rest:
 * it converts the intermediate rate to out_rate and does the dither. Feed the back every
 * frame the front outputs (from process and from finish), in order and in blocks of any
 * size up to *back_max_block frames (0: no limit; the back keeps the stream's fixed-capacity
 * mode, sized for the front's largest output per block); when the front is drained, finish
 * the back. The back's output, cut to ceil(N * out_rate / in_rate) frames for the N frames
 * given to the front, is bit for bit what the stream would have produced unsplit; the back
 * may produce a few frames beyond that, which the caller discards. The back can be split
 * again, for a longer pipeline.
 * Threads: the two streams are ordinary streams, each used by one thread at a time; the
 * front may be used by one thread while the back is used by another. The library starts no
 * thread: handing the frames over (a queue between the threads) is the caller's.
 * back_max_block may be null. VORL_ERR_INVALID: null back_out or stream, or a stream that
 * has taken input, been finished or been started with vorl_stream_start_at; VORL_ERR_FAILED: a failed stream; VORL_ERR_UNSUPPORTED: a
 * stream of a single stage, which has nothing to cut; VORL_ERR_NOMEM. On failure *back_out
 * is null and the stream is unchanged. A back of a stream opened on a plan holds a
 * reference to the plan of its own, so the two may be destroyed in any order. */
VORL_API vorl_status vorl_stream_split(vorl_stream *stream, vorl_stream **back_out, size_t *back_max_block);

/* ---- Segments ----------------------------------------------------------------------- */

/* Makes a fresh stream (no input taken yet) convert a segment of a longer input: its first
 * output frame becomes output frame out_frame of the whole conversion, and *in_frame receives
 * the first input frame it must be fed. Feed it the input from frame *in_frame on, in order;
 * it computes every output frame from out_frame on bit for bit as one stream fed the whole
 * input from frame 0 computes it, and the frames before out_frame, which it needs to reach
 * that state, it computes and drops itself (at most a few block lengths of input lie between
 * *in_frame and out_frame's position). Take as many frames as the segment needs and destroy
 * the stream, or, at the end of the input, finish it: it then ends exactly where the whole
 * conversion ends. vorl_stream_reset undoes the call. With out_frame 0 the stream is the
 * ordinary one and *in_frame is 0.
 * TPDF dither continues exactly where the whole stream would be at out_frame. Shaped dither
 * feeds each sample's rounding error into the next one, so it exists only in one pass over
 * the whole output: such a stream cannot start past frame 0.
 * Threads: streams of one plan started at different frames may run on different threads at
 * once; the library starts no thread, and splitting the work and joining the outputs is the
 * caller's.
 * VORL_ERR_INVALID: null stream or in_frame, or a stream that has taken input, been finished
 * or already been started with this call; VORL_ERR_FAILED: a failed stream;
 * VORL_ERR_UNSUPPORTED: shaped dither with out_frame > 0, or a stage tree whose block
 * structure repeats only over more than 2^64 input frames. On failure *in_frame is 0 and the
 * stream is unchanged. */
VORL_API vorl_status vorl_stream_start_at(vorl_stream *stream, uint64_t out_frame, uint64_t *in_frame);

/* Writes to *cut_frame the output frame nearest to out_frame that is cheapest to start a
 * segment at: a stream given it by vorl_stream_start_at needs the least input before it (the
 * stage tree repeats its block structure only every so many input frames, up to tens of
 * seconds of input for long filters; a cut elsewhere costs up to that much extra input).
 * The stream is only read. Segment bounds made by this call keep the warm-up of every
 * segment to a few block lengths (elsewhere a segment may read up to one repeat of the
 * block structure before its first frame).
 * VORL_ERR_INVALID: null stream or cut_frame; VORL_ERR_UNSUPPORTED as for
 * vorl_stream_start_at; VORL_ERR_INVALID also when the cut does not fit 64 bits. */
VORL_API vorl_status vorl_stream_cut_point(const vorl_stream *stream, uint64_t out_frame, uint64_t *cut_frame);

#ifdef __cplusplus
}
#endif

#endif /* VORL_VORL_H */
