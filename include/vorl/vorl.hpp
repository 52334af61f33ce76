/* vorl.hpp - header-only C++20 layer over the C interface of libvorl (vorl.h).
 *
 * Owners that release what they hold (vorl::plan, vorl::stream), std::span overloads for
 * interleaved buffers of float, double, int16_t and int32_t, vorl::planar for one buffer per
 * channel, and a choice at every call between statuses and exceptions:
 *
 *   vorl_status status;
 *   vorl::stream s(config, status);                  // no exceptions: status says what happened
 *   size_t n = s.process(in, out, status);
 *
 *   vorl::stream s(config);                          // throws vorl::error on failure
 *   size_t n = s.process(in, out);
 *
 * The forms with a trailing vorl_status& are noexcept: they store the call's status there
 * and return a cleared result (0, an empty owner) on failure. The forms without it throw
 * vorl::error, which carries the status; they exist only when the compiler has exceptions
 * enabled. Nothing here adds to the library's ABI: every call goes through vorl.h.
 *
 * Spans hold samples, not frames: an interleaved span of n frames holds n * channels samples
 * (a size that is not a multiple of channels is VORL_ERR_INVALID). Threads: as for the C
 * calls; an owner is used by one thread at a time, and vorl::plan may be shared read-only
 * (vorl::stream's constructor from a plan only reads it).
 */
#ifndef VORL_VORL_HPP
#define VORL_VORL_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "vorl.h"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define VORL_HPP_EXCEPTIONS 1
#include <stdexcept>
#else
#define VORL_HPP_EXCEPTIONS 0
#endif

namespace vorl {

#if VORL_HPP_EXCEPTIONS
/* A failed call of the throwing forms: status() is the library's status, what() its text. */
class error : public std::runtime_error {
  public:
    explicit error(vorl_status status) : std::runtime_error(vorl_status_string(status)), status_(status) {}
    vorl_status status() const noexcept { return status_; }

  private:
    vorl_status status_;
};
#endif

/* One buffer per channel: planes.size() must equal the stream's channel count, and each plane
 * holds frames samples. */
template <typename T> struct planar {
    std::span<T *const> planes;
    size_t frames;
};

namespace detail {

#if VORL_HPP_EXCEPTIONS
inline void check(vorl_status status) {
    if (status != VORL_OK) throw error(status);
}
#endif

template <typename T> constexpr uint32_t format_of() {
    using U = std::remove_const_t<T>;
    static_assert(std::is_same_v<U, float> || std::is_same_v<U, double> || std::is_same_v<U, int16_t> ||
                      std::is_same_v<U, int32_t>,
                  "vorl buffers hold float, double, int16_t or int32_t samples");
    if constexpr (std::is_same_v<U, float>) return VORL_FORMAT_F32;
    else if constexpr (std::is_same_v<U, double>) return VORL_FORMAT_F64;
    else if constexpr (std::is_same_v<U, int16_t>) return VORL_FORMAT_S16;
    else return VORL_FORMAT_S32;
}

inline vorl_buffer blank_buffer(uint32_t format, uint32_t layout) noexcept {
    vorl_buffer b{};
    b.size = sizeof(vorl_buffer);
    b.format = format;
    b.layout = layout;
    return b;
}

/* The record of an interleaved span; false when its size is not whole frames. The library
 * never writes through an input record, so a span of const samples may be described. */
template <typename T> bool describe(std::span<T> samples, uint32_t channels, vorl_buffer &b) noexcept {
    b = blank_buffer(format_of<T>(), VORL_LAYOUT_INTERLEAVED);
    if (channels == 0 || samples.size() % channels != 0) return false;
    b.data = const_cast<std::remove_const_t<T> *>(samples.data());
    b.frames = samples.size() / channels;
    return true;
}

template <typename T> bool describe(const planar<T> &p, uint32_t channels, vorl_buffer &b) noexcept {
    b = blank_buffer(format_of<T>(), VORL_LAYOUT_PLANAR);
    if (p.planes.size() != channels) return false;
    // The record's planes are void *const *: a cast of the array, not of the samples.
    b.planes = reinterpret_cast<void *const *>(const_cast<std::remove_const_t<T> *const *>(p.planes.data()));
    b.frames = p.frames;
    return true;
}

#if VORL_HPP_EXCEPTIONS
/* Runs call(status) and throws vorl::error unless it succeeded. */
template <typename Call> auto or_throw(Call call) {
    vorl_status status = VORL_OK;
    auto result = call(status);
    check(status);
    return result;
}
#endif

} // namespace detail

/* What the buffer overloads take: std::span<T> (interleaved) or vorl::planar<T>. */
template <typename B>
concept buffer_view = requires(const B &b, uint32_t channels, vorl_buffer &record) {
    detail::describe(b, channels, record);
};

/* ceil(in_frames * out_rate / in_rate), exact for every 64-bit in_frames. */
inline uint64_t expected_frames(uint32_t in_rate, uint32_t out_rate, uint64_t in_frames,
                                vorl_status &status) noexcept {
    uint64_t frames = 0;
    status = vorl_expected_frames(in_rate, out_rate, in_frames, &frames);
    return frames;
}

/* A configuration from vorl_config_init with the rates, channels and quality set. */
inline vorl_config make_config(uint32_t in_rate, uint32_t out_rate, uint32_t channels,
                               uint32_t quality = VORL_QUALITY_GOOD) noexcept {
    vorl_config config;
    vorl_config_init(&config, sizeof config);
    config.in_rate = in_rate;
    config.out_rate = out_rate;
    config.channels = channels;
    config.quality = quality;
    return config;
}

/* Owns one reference to a vorl_plan; releases it when destroyed. Move-only. */
class plan {
  public:
    plan() noexcept = default;
    /* Builds a plan; on failure status says why and the owner is empty. */
    plan(const vorl_config &config, vorl_status &status) noexcept {
        status = vorl_plan_create(&config, &handle_);
        if (status == VORL_OK) channels_ = config.channels;
    }
    /* Takes over a reference the caller holds to a plan of `channels` channels. */
    plan(vorl_plan *adopted, uint32_t channels) noexcept : handle_(adopted), channels_(channels) {}
    plan(plan &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), channels_(std::exchange(other.channels_, 0)) {}
    plan &operator=(plan &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
            channels_ = std::exchange(other.channels_, 0);
        }
        return *this;
    }
    plan(const plan &) = delete;
    plan &operator=(const plan &) = delete;
    ~plan() { close(); }

    /* Releases the reference now; the owner is then empty. */
    void close() noexcept {
        vorl_plan_release(&handle_);
        channels_ = 0;
    }
    /* Gives up ownership without releasing: the caller now holds the reference. */
    vorl_plan *release() noexcept {
        channels_ = 0;
        return std::exchange(handle_, nullptr);
    }
    vorl_plan *get() const noexcept { return handle_; }
    uint32_t channels() const noexcept { return channels_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

#if VORL_HPP_EXCEPTIONS
    explicit plan(const vorl_config &config) {
        vorl_status status;
        *this = plan(config, status);
        detail::check(status);
    }
#endif

  private:
    vorl_plan *handle_ = nullptr;
    uint32_t channels_ = 0;
};

/* Owns a vorl_stream; destroys it when destroyed. Move-only. */
class stream {
  public:
    stream() noexcept = default;
    /* A stream of its own for config; on failure status says why and the owner is empty. */
    stream(const vorl_config &config, vorl_status &status) noexcept {
        status = vorl_stream_create(&config, &handle_);
        if (status == VORL_OK) channels_ = config.channels;
    }
    /* A stream opened on a plan (which it keeps alive through its own reference). */
    stream(const plan &on, vorl_status &status) noexcept {
        status = vorl_stream_open(on.get(), &handle_);
        if (status == VORL_OK) channels_ = on.channels();
    }
    /* Takes over a stream of `channels` channels that the caller owns. */
    stream(vorl_stream *adopted, uint32_t channels) noexcept : handle_(adopted), channels_(channels) {}
    stream(stream &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), channels_(std::exchange(other.channels_, 0)) {}
    stream &operator=(stream &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
            channels_ = std::exchange(other.channels_, 0);
        }
        return *this;
    }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    ~stream() { close(); }

    /* Destroys the stream now; the owner is then empty. */
    void close() noexcept {
        vorl_stream_destroy(&handle_);
        channels_ = 0;
    }
    /* Gives up ownership without destroying: the caller now owns the stream. */
    vorl_stream *release() noexcept {
        channels_ = 0;
        return std::exchange(handle_, nullptr);
    }
    vorl_stream *get() const noexcept { return handle_; }
    uint32_t channels() const noexcept { return channels_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    /* ---- status forms: the call's status goes to `status`; results are 0 on failure ---- */

    /* vorl_stream_process on interleaved float samples; returns the frames written. */
    size_t process(std::span<const float> in, std::span<float> out, vorl_status &status) noexcept {
        return convert(in, out, status);
    }
    size_t process(std::span<const double> in, std::span<double> out, vorl_status &status) noexcept {
        return convert(in, out, status);
    }
    size_t process(std::span<const int16_t> in, std::span<int16_t> out, vorl_status &status) noexcept {
        return convert(in, out, status);
    }
    size_t process(std::span<const int32_t> in, std::span<int32_t> out, vorl_status &status) noexcept {
        return convert(in, out, status);
    }
    /* Any mix of sample types and layouts: In and Out are std::span<T> (interleaved) or
     * vorl::planar<T>, for T one of float, double, int16_t, int32_t. */
    template <buffer_view In, buffer_view Out>
    size_t process(const In &in, const Out &out, vorl_status &status) noexcept {
        return convert(in, out, status);
    }
    /* Collects pending output without input. */
    size_t collect(std::span<float> out, vorl_status &status) noexcept {
        return convert(std::span<const float>(), out, status);
    }
    template <buffer_view Out> size_t collect(const Out &out, vorl_status &status) noexcept {
        return convert(std::span<const float>(), out, status);
    }
    /* vorl_stream_finish into float samples, or into any buffer kind. */
    size_t finish(std::span<float> out, vorl_status &status) noexcept { return drain(out, status); }
    template <buffer_view Out> size_t finish(const Out &out, vorl_status &status) noexcept {
        return drain(out, status);
    }

    /* vorl_stream_reset: back to the state right after creation. */
    void reset(vorl_status &status) noexcept { status = vorl_stream_reset(handle_); }
    /* vorl_stream_latency: the look-ahead in input frames. */
    uint64_t latency(vorl_status &status) const noexcept {
        uint64_t frames = 0;
        status = vorl_stream_latency(handle_, &frames);
        return frames;
    }
    /* vorl_stream_output_bound: the output capacity in frames that one call with in_frames
     * input frames (or vorl_stream_finish, with 0) needs to leave nothing behind. */
    size_t output_bound(size_t in_frames, vorl_status &status) const noexcept {
        size_t frames = 0;
        status = vorl_stream_output_bound(handle_, in_frames, &frames);
        return frames;
    }
    /* vorl_stream_saturated_samples. */
    uint64_t saturated_samples(vorl_status &status) const noexcept {
        uint64_t count = 0;
        status = vorl_stream_saturated_samples(handle_, &count);
        return count;
    }

    /* vorl_stream_split: cuts this fresh stream in two. This owner keeps the front part; the
     * returned owner holds the back (empty on failure, this stream then unchanged), and
     * back_max_block receives the largest block the back takes (0: any). */
    stream split(size_t &back_max_block, vorl_status &status) noexcept {
        vorl_stream *back = nullptr;
        status = vorl_stream_split(handle_, &back, &back_max_block);
        return status == VORL_OK ? stream(back, channels_) : stream();
    }
    stream split(vorl_status &status) noexcept {
        size_t back_max_block = 0;
        return split(back_max_block, status);
    }
    /* vorl_stream_start_at: this fresh stream's first output becomes output frame out_frame of
     * the whole conversion; returns the first input frame to feed it (0 on failure). */
    uint64_t start_at(uint64_t out_frame, vorl_status &status) noexcept {
        uint64_t in_frame = 0;
        status = vorl_stream_start_at(handle_, out_frame, &in_frame);
        return in_frame;
    }
    /* vorl_stream_cut_point: the output frame nearest to out_frame where a segment starts
     * cheapest (0 on failure). */
    uint64_t cut_point(uint64_t out_frame, vorl_status &status) const noexcept {
        uint64_t cut = 0;
        status = vorl_stream_cut_point(handle_, out_frame, &cut);
        return cut;
    }

#if VORL_HPP_EXCEPTIONS
    /* ---- throwing forms: vorl::error on failure ---- */
    explicit stream(const vorl_config &config) {
        vorl_status status;
        *this = stream(config, status);
        detail::check(status);
    }
    explicit stream(const plan &on) {
        vorl_status status;
        *this = stream(on, status);
        detail::check(status);
    }
    size_t process(std::span<const float> in, std::span<float> out) {
        return detail::or_throw([&](vorl_status &status) { return convert(in, out, status); });
    }
    size_t process(std::span<const double> in, std::span<double> out) {
        return detail::or_throw([&](vorl_status &status) { return convert(in, out, status); });
    }
    size_t process(std::span<const int16_t> in, std::span<int16_t> out) {
        return detail::or_throw([&](vorl_status &status) { return convert(in, out, status); });
    }
    size_t process(std::span<const int32_t> in, std::span<int32_t> out) {
        return detail::or_throw([&](vorl_status &status) { return convert(in, out, status); });
    }
    template <buffer_view In, buffer_view Out> size_t process(const In &in, const Out &out) {
        return detail::or_throw([&](vorl_status &status) { return convert(in, out, status); });
    }
    size_t collect(std::span<float> out) {
        return detail::or_throw([&](vorl_status &status) { return convert(std::span<const float>(), out, status); });
    }
    template <buffer_view Out> size_t collect(const Out &out) {
        return detail::or_throw([&](vorl_status &status) { return convert(std::span<const float>(), out, status); });
    }
    size_t finish(std::span<float> out) {
        return detail::or_throw([&](vorl_status &status) { return drain(out, status); });
    }
    template <buffer_view Out> size_t finish(const Out &out) {
        return detail::or_throw([&](vorl_status &status) { return drain(out, status); });
    }
    void reset() { detail::check(vorl_stream_reset(handle_)); }
    uint64_t latency() const {
        return detail::or_throw([&](vorl_status &status) { return latency(status); });
    }
    size_t output_bound(size_t in_frames) const {
        return detail::or_throw([&](vorl_status &status) { return output_bound(in_frames, status); });
    }
    uint64_t saturated_samples() const {
        return detail::or_throw([&](vorl_status &status) { return saturated_samples(status); });
    }
    stream split(size_t &back_max_block) {
        vorl_status status;
        stream back = split(back_max_block, status);
        detail::check(status);
        return back;
    }
    stream split() {
        size_t back_max_block = 0;
        return split(back_max_block);
    }
    uint64_t start_at(uint64_t out_frame) {
        return detail::or_throw([&](vorl_status &status) { return start_at(out_frame, status); });
    }
    uint64_t cut_point(uint64_t out_frame) const {
        return detail::or_throw([&](vorl_status &status) { return cut_point(out_frame, status); });
    }
#endif

  private:
    template <typename In, typename Out> size_t convert(const In &in, const Out &out, vorl_status &status) noexcept {
        vorl_buffer in_record, out_record;
        size_t frames = 0;
        if (!detail::describe(in, channels_, in_record) || !detail::describe(out, channels_, out_record)) {
            status = VORL_ERR_INVALID;
            return 0;
        }
        status = vorl_stream_process_buffers(handle_, &in_record, &out_record, &frames);
        return frames;
    }
    template <typename Out> size_t drain(const Out &out, vorl_status &status) noexcept {
        vorl_buffer out_record;
        size_t frames = 0;
        if (!detail::describe(out, channels_, out_record)) {
            status = VORL_ERR_INVALID;
            return 0;
        }
        status = vorl_stream_finish_buffers(handle_, &out_record, &frames);
        return frames;
    }
    vorl_stream *handle_ = nullptr;
    uint32_t channels_ = 0;
};

#if VORL_HPP_EXCEPTIONS
inline uint64_t expected_frames(uint32_t in_rate, uint32_t out_rate, uint64_t in_frames) {
    return detail::or_throw([&](vorl_status &status) { return expected_frames(in_rate, out_rate, in_frames, status); });
}
#endif

} // namespace vorl

#endif /* VORL_VORL_HPP */
