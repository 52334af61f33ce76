// The parallel batch: a job per input, worker threads taking the lowest-numbered job that is
// free to run, and the calling thread printing finished jobs' messages in input order and
// redrawing the batch's progress line.
#include "batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver.h"
#include "message_sink.h"
#include "output_record.h"
#include "paths.h"
#include "platform.h"

namespace {

constexpr double kProgressInterval = 0.25; // seconds between two progress lines

struct batch_job {
    const char *input = nullptr;
    char *output = nullptr;          // malloc'd by batch_output_path
    std::vector<size_t> waits_for;   // earlier jobs that must finish first
    bool started = false;
    bool done = false;
    bool opened_output = false;      // the conversion created its output
    int status = 0;
    std::string messages;
};

using key_pair = std::pair<uint64_t, uint64_t>;

// The existing file at path as a map key; false when there is none.
bool key_of(const char *path, key_pair *key) {
    file_key k;
    if (!identify_file(path, &k)) return false;
    *key = {k.device, k.file};
    return true;
}

// Lists in each job's waits_for the earlier jobs whose files its own could meet: the same
// output path, or with --overwrite an output that is the same file as an earlier job's input
// or output, or an input that is an earlier job's output under another name. Every path is
// examined once, so that a long batch is not held up before it starts.
void find_collisions(std::vector<batch_job> &jobs, bool overwrite) {
    std::unordered_map<std::string, std::vector<size_t>> by_output_path;
    std::map<key_pair, std::vector<size_t>> by_output_file, by_input_file;
    for (size_t j = 0; j < jobs.size(); ++j) {
        batch_job &job = jobs[j];
        std::vector<size_t> &waits = job.waits_for;
        std::vector<size_t> &same_path = by_output_path[job.output];
        waits = same_path;
        same_path.push_back(j);
        if (!overwrite) continue;
        key_pair input_key, output_key;
        const bool input_exists = key_of(job.input, &input_key);
        const bool output_exists = key_of(job.output, &output_key);
        const auto add = [&waits](const std::map<key_pair, std::vector<size_t>> &files, const key_pair &key) {
            const auto found = files.find(key);
            if (found != files.end()) waits.insert(waits.end(), found->second.begin(), found->second.end());
        };
        if (input_exists) add(by_output_file, input_key);
        if (output_exists) {
            add(by_input_file, output_key);
            add(by_output_file, output_key);
        }
        std::sort(waits.begin(), waits.end());
        waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
        if (input_exists) by_input_file[input_key].push_back(j);
        if (output_exists) by_output_file[output_key].push_back(j);
    }
}

// Everything the output of a file read back: the job's captured messages.
std::string read_back(FILE *stream) {
    std::string text;
    if (!stream || std::fseek(stream, 0, SEEK_SET) != 0) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
    return text;
}

class batch_run {
  public:
    batch_run(const cli_options &options, plan_cache *cache, std::vector<batch_job> &jobs)
        : options_(options), cache_(cache), jobs_(jobs) {
        options_.jobs = 1; // each input on one thread: the batch keeps the cores busy
    }

    void worker() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (first_unstarted_ < jobs_.size() && jobs_[first_unstarted_].started) ++first_unstarted_;
            if (first_unstarted_ == jobs_.size()) return;
            size_t next = jobs_.size();
            for (size_t i = first_unstarted_; i < jobs_.size(); ++i) {
                if (!jobs_[i].started && ready(i)) {
                    next = i;
                    break;
                }
            }
            if (next == jobs_.size()) {
                changed_.wait(lock);
                continue;
            }
            batch_job &job = jobs_[next];
            job.started = true;
            output_record record = {};
            for (size_t d : job.waits_for)
                if (jobs_[d].opened_output) {
                    if (char *copy = output_record_reserve(&record, jobs_[d].output)) output_record_add(&record, copy);
                }
            lock.unlock();
            convert(job, &record);
            output_record_free(&record);
            lock.lock();
            job.done = true;
            changed_.notify_all();
        }
    }

    // Prints finished jobs in input order and the progress line until every job is printed.
    void report() {
        const double start = monotonic_seconds();
        size_t printed = 0;
        int line_length = 0;
        double last_line = -1.0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (printed < jobs_.size()) {
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            while (printed < jobs_.size() && jobs_[printed].done) {
                clear_line(&line_length);
                std::fputs(jobs_[printed].messages.c_str(), stderr);
                ++printed;
            }
            const double now = monotonic_seconds();
            if (options_.verbosity >= 1 && now - start >= kProgressInterval &&
                now - last_line >= kProgressInterval && printed < jobs_.size()) {
                line_length = draw_line(printed_done(), now - start);
                last_line = now;
            }
        }
        if (options_.verbosity >= 1 && last_line >= 0.0) {
            draw_line(printed_done(), monotonic_seconds() - start);
            std::fputs("\n", stderr);
        }
    }

  private:
    bool ready(size_t i) const {
        for (size_t d : jobs_[i].waits_for)
            if (!jobs_[d].done) return false;
        return true;
    }

    size_t printed_done() const {
        size_t done = 0;
        for (const batch_job &job : jobs_) done += job.done ? 1 : 0;
        return done;
    }

    int draw_line(size_t done, double elapsed) {
        const unsigned long long frames = progress_.frames_done.load(std::memory_order_relaxed);
        const int n = std::fprintf(stderr, "\r%zu/%zu files | %llu frames | %.1f s", done, jobs_.size(), frames,
                                   elapsed);
        std::fflush(stderr);
        return n > 0 ? n : 0;
    }

    static void clear_line(int *line_length) {
        if (*line_length == 0) return;
        std::fprintf(stderr, "\r%*s\r", *line_length, "");
        *line_length = 0;
    }

    void convert(batch_job &job, output_record *record) {
        FILE *messages = std::tmpfile(); // without one, the messages go straight to stderr
        {
            message_sink_scope sink(messages, &progress_);
            if (options_.verbosity >= 1) std::fprintf(message_stream(), "%s -> %s\n", job.input, job.output);
            conversion_stats stats = {};
            job.status = convert_file(&options_, job.input, job.output, cache_, &stats, record);
        }
        job.opened_output = output_record_holds(record, job.output);
        job.messages = read_back(messages);
        if (messages) std::fclose(messages);
    }

    cli_options options_;
    plan_cache *cache_;
    std::vector<batch_job> &jobs_;
    batch_progress progress_;
    size_t first_unstarted_ = 0; // every job before it has started
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace

int convert_batch_in_parallel(const cli_options &options, const char *dir, char **inputs, int input_count,
                              plan_cache *cache) {
    std::vector<batch_job> jobs(static_cast<size_t>(input_count));
    bool out_of_memory = false;
    size_t count = 0;
    for (; count < jobs.size(); ++count) {
        jobs[count].input = inputs[count];
        jobs[count].output = batch_output_path(dir, inputs[count]);
        if (!jobs[count].output) {
            out_of_memory = true; // the inputs before it are converted, as with one thread
            break;
        }
    }
    jobs.resize(count);
    find_collisions(jobs, options.overwrite != 0);

    int status = 0;
    if (!jobs.empty()) {
        batch_run run(options, cache, jobs);
        const size_t thread_count = options.jobs < jobs.size() ? options.jobs : jobs.size();
        std::vector<std::thread> threads;
        try {
            for (size_t t = 0; t < thread_count; ++t) threads.emplace_back([&run] { run.worker(); });
        } catch (const std::exception &) {
            // Fewer threads than asked for still convert everything; none at all, and this
            // thread converts the batch itself after the report loop has nothing to wait for.
        }
        if (threads.empty()) run.worker();
        run.report();
        for (std::thread &t : threads) t.join();
        for (const batch_job &job : jobs)
            if (job.status != 0) status = 1;
    }
    for (batch_job &job : jobs) std::free(job.output);
    if (out_of_memory) {
        std::fputs("Error: Out of memory\n", stderr);
        status = 1;
    }
    return status;
}
