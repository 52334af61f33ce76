// The two ends of one file conversion. The session owns the input and the output from the
// moment they are opened: however the conversion ends, the input is closed and an output
// that was not finished is abandoned, in one place (the destructor).
#pragma once

#include "audio_input.h"
#include "audio_output.h"
#include "cli_options.h"
#include "output_record.h"

class conversion_session {
  public:
    // Opens path ("-" for standard input) as WAV, or as raw PCM described by options when
    // asked to or when a named file has no RIFF/RF64 header. Prints the reason and returns
    // false when it cannot.
    bool open_wav_or_raw_input(const cli_options &options, const char *path);

    // Opens standard output (path nullptr or "-") or creates the named file (see
    // output_file::open) and enters it in outputs (when given). Prints the reason and
    // returns false when it cannot.
    bool open_output(const char *path, bool overwrite, output_record *outputs);

    audio_input *input() const { return input_.get(); }
    bool input_is_wav() const { return input_is_wav_; }
    FILE *output() const { return output_.stream(); }

    // Closes the input once the conversion no longer reads it.
    void close_input() { input_.reset(); }

    // Ends a complete output (see output_file::finish); prints "Couldn't finish writing
    // output" and returns false when not everything arrived.
    bool finish_output();

  private:
    input_handle input_;
    bool input_is_wav_ = false;
    output_file output_;
};
