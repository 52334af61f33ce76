// The table of tree shapes shared by the tests of whole streams.
#include "support/tree_shapes.h"

#include "support/stream_runner.h"

// Supplies the stream configurations that tests loop over, with helpers that expand, name and
// convert them. The table is built once, on the first call, and handed out by reference, so
// callers share one constant copy; tree_shapes_all_presets derives a separate list from it. A test
// picks a row, passes it to shape_config for a vorl_config, and uses describe to name the row in
// failure messages.
const std::vector<tree_shape> &tree_shapes() {
    // Columns follow the field order: input rate, output rate, channels, quality, decimate, dither
    // flags, description. The numeric fields are all uint32_t, so two swapped values would still
    // compile.
    static const std::vector<tree_shape> rows = {
        {44100, 48000, 2, VORL_QUALITY_GOOD, 0, 0, "prefilter + 21-tap exact stage"},
        {48000, 44100, 2, VORL_QUALITY_GOOD, 0, 0, "prefilter + 20-tap half-offset stage"},
        {44100, 96000, 2, VORL_QUALITY_HIGH, 0, 0, "prefilter + 41-tap stage, double precision"},
        {44100, 48000, 2, VORL_QUALITY_HIGH, 0, 0, "tuned high prototype, double precision"},
        {96000, 44100, 1, VORL_QUALITY_FAST, 0, 0, "fast prefilter, mono"},
        {192000, 48000, 2, VORL_QUALITY_HIGH, 0, 0, "prefilter decimating by 4"},
        {192000, 44100, 2, VORL_QUALITY_GOOD, 0, 0, "tuned pair with halving stages"},
        {96000, 48000, 3, VORL_QUALITY_GOOD, 0, 0, "exact halving, 3 channels"},
        {48000, 8000, 3, VORL_QUALITY_GOOD, 0, 0, "cost-model halving cascade"},
        {48000, 8000, 1, VORL_QUALITY_HIGH, 0, 0, "halving cascade, double precision"},
        {44100, 32000, 2, VORL_QUALITY_GOOD, 0, 0, "21-tap stage cut from 41"},
        {48000, 48000, 2, VORL_QUALITY_GOOD, 0, 0, "equal rates"},
        {44100, 40005, 1, VORL_QUALITY_HIGH, 0, 0, "generic pair, interpolated stage"},
        {8000, 44100, 8, VORL_QUALITY_GOOD, 0, 0, "up-sampling, 8 channels"},
        {12000, 11025, 2, VORL_QUALITY_FAST, 0, 0, "generic fast pair"},
        {88200, 96000, 2, VORL_QUALITY_HIGH, 0, 0, "tuned 88200 to 96000"},
        {96000, 44100, 2, VORL_QUALITY_GOOD, 2, 0, "polyphase decimation chain"},
        {192000, 44100, 1, VORL_QUALITY_HIGH, 4, 0, "decimation chain by 4, double precision"},
        {48000, 44100, 1, VORL_QUALITY_FAST, 3, 0, "direct polyphase stage"},
        {44100, 48000, 2, VORL_QUALITY_GOOD, 0, VORL_DITHER_TPDF | VORL_OUTPUT_16BIT, "TPDF dither, 16 bit"},
        {48000, 44100, 2, VORL_QUALITY_HIGH, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_24BIT, "shaped dither, 24 bit"},
        {96000, 44100, 8, VORL_QUALITY_FAST, 0, VORL_DITHER_SHAPED | VORL_OUTPUT_16BIT, "shaped dither, 8 channels"},
        {32000, 48000, 3, VORL_QUALITY_FAST, 0, VORL_DITHER_TPDF | VORL_OUTPUT_24BIT, "TPDF dither, 24 bit, 3 channels"},
    };
    return rows;
}

std::vector<tree_shape> tree_shapes_all_presets() {
    std::vector<tree_shape> all;
    // Crosses each row with the three presets, so 23 rows become 69.
    for (const tree_shape &row : tree_shapes())
        for (uint32_t quality : {VORL_QUALITY_FAST, VORL_QUALITY_GOOD, VORL_QUALITY_HIGH}) {
            // Only the quality changes; the tree text is kept and still describes the row at its
            // original quality.
            tree_shape copy = row;
            copy.quality = quality;
            all.push_back(copy);
        }
    return all;
}

std::string describe(const tree_shape &shape) {
    // Quality and dither print as plain numbers, dither being the combined flags.
    return std::to_string(shape.in_rate) + "->" + std::to_string(shape.out_rate) + " q" +
           std::to_string(shape.quality) + " D" + std::to_string(shape.decimate) + " dither" +
           std::to_string(shape.dither) + " " + std::to_string(shape.channels) + "ch: " + shape.tree;
}

// GoogleTest finds this overload through argument-dependent lookup, so it must stay in the
// namespace of tree_shape.
void PrintTo(const tree_shape &shape, std::ostream *os) { *os << describe(shape); }

vorl_config shape_config(const tree_shape &shape, uint32_t max_block) {
    return make_config(shape.in_rate, shape.out_rate, shape.channels, shape.quality, shape.decimate, shape.dither,
                       max_block);
}
