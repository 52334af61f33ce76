// The library interface: identification, status texts, configuration defaults, record
// sizes, and the argument checks of plans and streams.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/stream_runner.h"
#include "vorl/vorl.h"

// Checks the contract of the C interface without judging resampling quality. The first tests cover
// the records and texts that need no stream; the later ones create plans and streams and pass them
// one bad argument at a time. Refused calls must return the right status, clear their result where
// one is given and leave the object usable, which is shown by converting afterwards. The
// conversions use equal input and output rates, so the output can be compared with the input
// sample for sample.
TEST(ApiInfo, RefusesShortRecordAndFillsExactly32Bytes) {
    unsigned char raw[64];
    std::memset(raw, 0xAB, sizeof raw);
    auto *info = reinterpret_cast<vorl_info *>(raw);
    info->size = 31;
    EXPECT_EQ(vorl_get_info(info), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_get_info(nullptr), VORL_ERR_INVALID);

    // The size field works both ways: the caller states the room it has, here 64, and the call
    // writes back the 32 bytes it filled. Bytes 32 to 63 must keep the 0xAB pattern.
    info->size = 64;
    ASSERT_EQ(vorl_get_info(info), VORL_OK);
    EXPECT_EQ(info->size, 32u);
    EXPECT_STREQ(info->version, "3.0.1");
    ASSERT_NE(info->identification, nullptr);
    EXPECT_NE(std::strstr(info->identification, "Vorlund"), nullptr);
    EXPECT_EQ(info->max_channels, 8u);
    for (size_t i = 32; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << "byte " << i;
}

TEST(ApiStatus, TextsOfEveryStatus) {
    const struct { vorl_status status; const char *text; } cases[] = {
        {VORL_OK, "success"},
        {VORL_ERR_INVALID, "invalid argument or state"},
        {VORL_ERR_UNSUPPORTED, "unsupported configuration"},
        {VORL_ERR_NOMEM, "out of memory"},
        {VORL_ERR_FAILED, "resampling failed; discard this stream"},
        {7, "unknown VORL status"},
        {-5, "unknown VORL status"},
    };
    // Codes outside the defined set, such as 7 and -5, still give a text, so callers can print any
    // status without checking for null.
    for (const auto &c : cases) EXPECT_STREQ(vorl_status_string(c.status), c.text) << c.status;
}

TEST(ApiConfig, DefaultsAndRefusals) {
    vorl_config config;
    // Filling the record with a non-zero pattern makes the zero defaults meaningful: a field the
    // call forgot to write would read 0x5A5A5A5A.
    std::memset(&config, 0x5A, sizeof config);
    EXPECT_EQ(vorl_config_init(&config, 31), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_config_init(nullptr, 32), VORL_ERR_INVALID);
    ASSERT_EQ(vorl_config_init(&config, 32), VORL_OK);
    EXPECT_EQ(config.size, 32u);
    EXPECT_EQ(config.quality, 1u);
    EXPECT_EQ(config.in_rate, 0u);
    EXPECT_EQ(config.out_rate, 0u);
    EXPECT_EQ(config.channels, 0u);
    EXPECT_EQ(config.dither_flags, 0u);
    EXPECT_EQ(config.decimate, 0u);
    EXPECT_EQ(config.max_block, 0u);
}

// ---- argument checks of plans and streams -------------------------------------------------

namespace {

// A small valid configuration: equal rates, served by a single copying stage.
vorl_config valid_config() { return make_config(48000, 48000, 2); }

} // namespace

// Callers pass or store these sizes in the records, so a changed layout would break programs built
// against the header.
TEST(ApiRecords, SizesAreThoseOfTheInterface) {
    EXPECT_EQ(sizeof(vorl_info), 32u);
    EXPECT_EQ(sizeof(vorl_config), 32u);
}

TEST(ApiCreate, RefusesInvalidConfigurationsAndNullHolders) {
    struct config_case {
        const char *what;
        vorl_config config;
        vorl_status expected;
    };
    vorl_config defaults;
    ASSERT_EQ(vorl_config_init(&defaults, VORL_CONFIG_SIZE), VORL_OK);
    // Each case starts from a valid 48000 Hz stereo configuration and changes what its label
    // names, so a refusal can be traced to that change.
    auto with = [](auto change) {
        vorl_config c = make_config(48000, 48000, 2);
        change(c);
        return c;
    };
    // The dither cases read the flags as a mode in bits 0 and 1 and a length code in bits 2 and 3.
    // The value 9 is binary 1001, mode 1 with length code 2, and is accepted; 13 is binary 1101,
    // mode 1 with length code 3, and is refused. Mode and length must be both set or both zero,
    // and any higher bit is refused.
    const config_case cases[] = {
        {"defaults (rates 0)", defaults, VORL_ERR_INVALID},
        {"size 31", with([](vorl_config &c) { c.size = 31; }), VORL_ERR_INVALID},
        {"size 64", with([](vorl_config &c) { c.size = 64; }), VORL_OK},
        {"in_rate 0", with([](vorl_config &c) { c.in_rate = 0; }), VORL_ERR_INVALID},
        {"out_rate 0", with([](vorl_config &c) { c.out_rate = 0; }), VORL_ERR_INVALID},
        {"channels 0", with([](vorl_config &c) { c.channels = 0; }), VORL_ERR_INVALID},
        {"channels 9", with([](vorl_config &c) { c.channels = 9; }), VORL_ERR_INVALID},
        {"channels 1", with([](vorl_config &c) { c.channels = 1; }), VORL_OK},
        {"channels 8", with([](vorl_config &c) { c.channels = 8; }), VORL_OK},
        {"quality 4", with([](vorl_config &c) { c.quality = 4; }), VORL_ERR_INVALID},
        {"quality 0xffffffff", with([](vorl_config &c) { c.quality = 0xffffffffu; }), VORL_ERR_INVALID},
        {"quality 0", with([](vorl_config &c) { c.quality = 0; }), VORL_OK},
        {"quality 2", with([](vorl_config &c) { c.quality = 2; }), VORL_OK},
        {"quality 3", with([](vorl_config &c) { c.quality = VORL_QUALITY_BEST; }), VORL_OK},
        {"dither 1: mode without length", with([](vorl_config &c) { c.dither_flags = 1; }), VORL_ERR_INVALID},
        {"dither 3: mode 3", with([](vorl_config &c) { c.dither_flags = 3 | 4; }), VORL_ERR_INVALID},
        {"dither 4: length without mode", with([](vorl_config &c) { c.dither_flags = 4; }), VORL_ERR_INVALID},
        {"dither 7", with([](vorl_config &c) { c.dither_flags = 7; }), VORL_ERR_INVALID},
        {"dither 13: length code 3", with([](vorl_config &c) { c.dither_flags = 13; }), VORL_ERR_INVALID},
        {"dither 16: bit 4", with([](vorl_config &c) { c.dither_flags = 16; }), VORL_ERR_INVALID},
        {"dither 0x80000005", with([](vorl_config &c) { c.dither_flags = 0x80000005u; }), VORL_ERR_INVALID},
        {"dither 5", with([](vorl_config &c) { c.dither_flags = 5; }), VORL_OK},
        {"dither 6", with([](vorl_config &c) { c.dither_flags = 6; }), VORL_OK},
        {"dither 9", with([](vorl_config &c) { c.dither_flags = 9; }), VORL_OK},
        {"dither 10", with([](vorl_config &c) { c.dither_flags = 10; }), VORL_OK},
        {"decimate and max_block take any value", with([](vorl_config &c) { c.decimate = 1; c.max_block = 1; }),
         VORL_OK},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.what);
        vorl_stream *stream = reinterpret_cast<vorl_stream *>(&defaults); // must be overwritten
        EXPECT_EQ(vorl_stream_create(&c.config, &stream), c.expected);
        EXPECT_EQ(stream != nullptr, c.expected == VORL_OK);
        // Runs for refused cases too: creation has then set the holder to null, which destroy
        // accepts. If the placeholder address were still there, destroy would be handed something
        // that is not a stream.
        vorl_stream_destroy(&stream);

        vorl_plan *plan = reinterpret_cast<vorl_plan *>(&defaults);
        EXPECT_EQ(vorl_plan_create(&c.config, &plan), c.expected);
        EXPECT_EQ(plan != nullptr, c.expected == VORL_OK);
        vorl_plan_release(&plan);
    }

    // From here the configuration is valid, so what is refused is the null pointer itself.
    const vorl_config config = valid_config();
    EXPECT_EQ(vorl_stream_create(&config, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_plan_create(&config, nullptr), VORL_ERR_INVALID);
    vorl_stream *stream = reinterpret_cast<vorl_stream *>(&defaults);
    EXPECT_EQ(vorl_stream_create(nullptr, &stream), VORL_ERR_INVALID);
    EXPECT_EQ(stream, nullptr);
    vorl_plan *plan = reinterpret_cast<vorl_plan *>(&defaults);
    EXPECT_EQ(vorl_plan_create(nullptr, &plan), VORL_ERR_INVALID);
    EXPECT_EQ(plan, nullptr);
    // The holder was cleared by the refused create, so it gets a non-null value again to show that
    // a refused open clears it as well.
    stream = reinterpret_cast<vorl_stream *>(&defaults);
    EXPECT_EQ(vorl_stream_open(nullptr, &stream), VORL_ERR_INVALID);
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    EXPECT_EQ(vorl_stream_open(plan, nullptr), VORL_ERR_INVALID);
    // The plan survives the refused open and is still released normally.
    EXPECT_EQ(vorl_plan_release(&plan), VORL_OK);
}

TEST(ApiRelease, NullHoldersAreRefusedAndNullObjectsAccepted) {
    EXPECT_EQ(vorl_plan_release(nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_destroy(nullptr), VORL_ERR_INVALID);
    // Both calls take the address of the caller's pointer. Null in that pointer means there is
    // nothing to free and counts as success, while a null address is an error.
    vorl_plan *plan = nullptr;
    vorl_stream *stream = nullptr;
    EXPECT_EQ(vorl_plan_release(&plan), VORL_OK);
    EXPECT_EQ(vorl_stream_destroy(&stream), VORL_OK);

    const vorl_config config = valid_config();
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    EXPECT_EQ(vorl_stream_destroy(&stream), VORL_OK);
    // The holder is cleared on success, so a second destroy through the same variable would be
    // harmless.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(vorl_plan_release(&plan), VORL_OK);
    EXPECT_EQ(plan, nullptr);
}

TEST(ApiProcess, ArgumentChecksChangeNothing) {
    const vorl_config config = valid_config();
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    const float in[6] = {1, 2, 3, 4, 5, 6};
    float out[16];
    // A non-zero start value shows whether a refused call really writes 0 to the count.
    size_t got = 77;

    EXPECT_EQ(vorl_stream_process(stream, in, 3, out, 8, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_process(nullptr, in, 3, out, 8, &got), VORL_ERR_INVALID);
    EXPECT_EQ(got, 0u);
    got = 77;
    // A null output buffer is refused even with a capacity of 0; a real buffer with capacity 0 is
    // accepted, as the next test shows.
    EXPECT_EQ(vorl_stream_process(stream, in, 3, nullptr, 0, &got), VORL_ERR_INVALID);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vorl_stream_process(stream, nullptr, 3, out, 8, &got), VORL_ERR_INVALID);
    // With a 64-bit size_t this is 2^61 frames. Times 2 channels and 4 bytes that makes 2^64,
    // which wraps to 0, so the limit has to be checked before any byte count is computed.
    const size_t too_many = SIZE_MAX / 2 / 4 + 1; // above (2^64 - 1) / 2 / 4 frames of 2 channels
    EXPECT_EQ(vorl_stream_process(stream, in, too_many, out, 8, &got), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_process(stream, in, 3, out, too_many, &got), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_finish(stream, out, 8, nullptr), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_finish(nullptr, out, 8, &got), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_finish(stream, nullptr, 0, &got), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_stream_finish(stream, out, too_many, &got), VORL_ERR_INVALID);

    // None of the refusals took input or started the drain: the stream converts normally.
    ASSERT_EQ(vorl_stream_process(stream, nullptr, 0, out, 8, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(vorl_stream_process(stream, in, 3, out, 8, &got), VORL_OK);
    ASSERT_EQ(got, 3u);
    // Three stereo frames are six samples, and equal rates pass them through unchanged, so exact
    // comparison of floats is right here.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i]);
    ASSERT_EQ(vorl_stream_finish(stream, out, 8, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
    vorl_stream_destroy(&stream);
}

TEST(ApiProcess, InputAfterFinishIsRefused) {
    const vorl_config config = valid_config();
    vorl_stream *stream = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &stream), VORL_OK);
    const float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float out[16];
    size_t got = 0;
    // A capacity of 0 still takes in all 4 frames; a full output buffer does not make the call
    // refuse input.
    ASSERT_EQ(vorl_stream_process(stream, in, 4, out, 0, &got), VORL_OK); // everything stays pending
    ASSERT_EQ(vorl_stream_finish(stream, out, 1, &got), VORL_OK);
    ASSERT_EQ(got, 1u);

    EXPECT_EQ(vorl_stream_process(stream, in, 1, out, 8, &got), VORL_ERR_INVALID);
    // A process call without input stays legal after finishing but hands out nothing, although 3
    // frames are still pending. Those come out only through finish.
    EXPECT_EQ(vorl_stream_process(stream, nullptr, 0, out, 8, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vorl_stream_process(stream, in, 0, out, 8, &got), VORL_OK); // a buffer with 0 frames
    EXPECT_EQ(got, 0u);

    // The refusals are not failures of the stream: the drain hands out the rest.
    ASSERT_EQ(vorl_stream_finish(stream, out, 8, &got), VORL_OK);
    // The first finish call handed out samples 1 and 2, so frames 2 to 4 remain and the output
    // begins at in[2], which is 3.
    ASSERT_EQ(got, 3u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i + 2]);
    ASSERT_EQ(vorl_stream_finish(stream, out, 8, &got), VORL_OK);
    EXPECT_EQ(got, 0u);
    vorl_stream_destroy(&stream);
}

TEST(ApiProcess, MaxBlockIsEnforcedForCreatedAndOpenedStreams) {
    const vorl_config config = make_config(44100, 44100, 1, 1, 0, 0, 2048);
    vorl_stream *created = nullptr, *opened = nullptr;
    vorl_plan *plan = nullptr;
    ASSERT_EQ(vorl_stream_create(&config, &created), VORL_OK);
    ASSERT_EQ(vorl_plan_create(&config, &plan), VORL_OK);
    ASSERT_EQ(vorl_stream_open(plan, &opened), VORL_OK);
    // The plan is released while a stream opened on it is still in use. That stream must keep
    // working, so the caller need not hold the plan for the stream's lifetime.
    ASSERT_EQ(vorl_plan_release(&plan), VORL_OK);

    // One frame more than max_block, so the same buffer serves both the refused call and the
    // largest allowed one.
    const std::vector<float> in = noise_signal(2049, 1);
    std::vector<float> out(8192);
    for (vorl_stream *stream : {created, opened}) {
        size_t got = 0;
        EXPECT_EQ(vorl_stream_process(stream, in.data(), 2049, out.data(), 8192, &got), VORL_ERR_INVALID);
        // Refused before anything changed: the stream still works.
        ASSERT_EQ(vorl_stream_process(stream, in.data(), 2048, out.data(), 8192, &got), VORL_OK);
        EXPECT_EQ(got, 2048u);
        // If the refused call had taken in any frames, they would come out first and this block
        // would no longer match the start of the input.
        EXPECT_EQ(std::memcmp(out.data(), in.data(), 2048 * sizeof(float)), 0);
    }
    vorl_stream_destroy(&created);
    vorl_stream_destroy(&opened);
}
