// The two ends of one file conversion. The session owns the input and the output from the
// moment they are opened: however the conversion ends, the input is closed and an output
// that was not finished is abandoned, in one place (the destructor).
#pragma once

#include "audio_input.h"
#include "audio_output.h"
#include "cli_options.h"
#include "formats.h"
#include "output_record.h"

class conversion_session {
  public:
    conversion_session() = default;
    ~conversion_session();
    conversion_session(const conversion_session &) = delete;
    conversion_session &operator=(const conversion_session &) = delete;

    // Opens path ("-" for standard input) as WAV, as another container libsndfile decodes (a
    // named file), or as raw PCM described by options when asked to or when a named file
    // carries no header that is recognised. A named file that starts like a known audio
    // format but cannot be decoded is refused ("unsupported audio file format"). Prints the
    // reason and returns false when it cannot.
    bool open_wav_or_raw_input(const cli_options &options, const char *path);

    // Opens standard output (path nullptr or "-") or creates the named file (see
    // output_file::open) and enters it in outputs (when given). Prints the reason and
    // returns false when it cannot.
    bool open_output(const char *path, bool overwrite, output_record *outputs);

    audio_input *input() const { return input_.get(); }
    // The input came from a container (WAV or one libsndfile decodes), not raw PCM.
    bool input_is_wav() const { return input_is_wav_; }

    // Starts a libsndfile container on the open output (see formats_open_output); it is
    // completed by finish_output. Prints the reason and returns false when it cannot.
    bool start_container(output_container container, uint32_t sample_rate, uint32_t channels, sample_format format);
    sound_file *container() const { return container_; }
    FILE *output() const { return output_.stream(); }

    // Closes the input once the conversion no longer reads it.
    void close_input() { input_.reset(); }

    // Ends a complete output (see output_file::finish): a named file appears under its name
    // only now. Prints the reason and returns false when not everything arrived or the name
    // was taken meanwhile.
    bool finish_output();

  private:
    input_handle input_;
    bool input_is_wav_ = false;
    output_file output_;
    sound_file *container_ = nullptr; // completed or abandoned before output_ closes
};
