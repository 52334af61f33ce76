// The shared library exports exactly the public calls of vorl.h and nothing else.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

// Runs nm on the built shared library, gathers the names it defines in its dynamic symbol table
// and compares them with a fixed list. Since both sides are sets, a missing call and an extra
// symbol each fail the test, whatever order nm prints them in.
TEST(SharedLibrary, ExportsExactlyThePublicCalls) {
    const std::set<std::string> expected = {
        "vorl_get_info",          "vorl_status_string",         "vorl_config_init",
        "vorl_plan_create",       "vorl_plan_release",          "vorl_stream_create",
        "vorl_stream_open",       "vorl_stream_destroy",        "vorl_stream_process",
        "vorl_stream_finish",     "vorl_expected_frames",       "vorl_stream_reset",
        "vorl_stream_latency",    "vorl_stream_output_bound",   "vorl_stream_process_buffers",
        "vorl_stream_finish_buffers", "vorl_stream_saturated_samples", "vorl_stream_split",
        "vorl_stream_start_at",   "vorl_stream_cut_point",
    };
    const std::string command = std::string("nm -D --defined-only '") + VORL_SHARED_LIBRARY + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[1024];
        // "<address> <type> <name>": functions are T, data would be D, B or R.
        if (std::sscanf(line, "%*s %c %1023s", &type, name) == 2 && std::string("TDBRVW").find(type) != std::string::npos)
            exported.insert(name);
    }
    // pclose gives the exit status of the command, so a failing nm stops the test here with the
    // command printed, before a partial set is compared.
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(exported, expected);
}
