// Scores every image file of one folder in the background, one run at a time.
//
// Threads and ownership:
//  - The owner's thread (the user-interface thread) calls start, cancel, get_progress and is_done,
//    and is the only consumer of the two queues `logs` and `images`.
//  - The processor owns one pool of NUM_THREADS workers, started by the first run that needs it,
//    and the scoring slots with the memory budget (scoring_slots.hpp). Every run shares them, so
//    any number of starts and cancels keeps the threads and the images in flight bounded. Each run
//    has one starter thread (_start) that looks up the score cache, submits one task per file to
//    the pool and ends; a cancelled run's starter ends at its next file, and a start gives the
//    previous starters a moment (STARTER_GRACE) to end first, so that only a starter held inside a
//    database call can outlive it and starters don't pile up while Loads follow each other. A run's
//    parameters and its stop source live in a Run object that its tasks share; a later start
//    never changes what earlier tasks see.
//  - `futures_` and `unsubmitted_` are guarded by `lock_`. Deliveries into the queues are guarded
//    by `delivery_mutex_`, which cancel also takes, so that once cancel returns no task of the
//    cancelled run can put anything into the queues.
//  - cancel requests the run's stop: its queued tasks never run, and those already running give
//    up at their next stop point (waiting for a slot or for memory, between bands of a JPEG,
//    between decoding and scoring, between blocks of the Fourier passes).
//  - Whenever no task is left, the slots give their buffers back to the system.
//  - The destructor cancels nothing: it waits until every task already submitted has finished.
#pragma once

#include "engine/run/concurrent_queue.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/files/image_listing.hpp"
#include "engine/image_record.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/run/score_cache.hpp"
#include "engine/run/scoring_slots.hpp"
#include "engine/run/thread_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift {

inline constexpr int NUM_THREADS = 16;
// How long a start waits for the starters of earlier (cancelled) runs to end before starting its own.
inline constexpr std::chrono::milliseconds STARTER_GRACE{25};

// One image per core.
std::size_t default_parallel_scoring();

struct ProcessorSettings {
    std::size_t parallel_scoring = default_parallel_scoring();  // images decoded and scored at once
    std::size_t memory_budget = default_memory_budget();        // bytes those images may take together
    ImageLimits limits;                                         // checked on every file before decoding
    ThreadLauncher launch_thread = default_thread_launcher();   // starts the starter and worker threads
    bool use_score_cache = true;  // see use_score_cache(); --no-cache and the window's checkbox turn it off
    std::filesystem::path score_cache_file = ScoreCache::default_file();  // empty: no cache
    // For tests: called on the worker with each file's path once it is scored, before the file is
    // looked at again to decide whether its score may be stored.
    std::function<void(const std::filesystem::path&)> after_scoring{};
};

// An image that could not be scored: its path as the run names it, and why (one line).
struct ImageFailure {
    std::filesystem::path image_path;
    std::string error;
};

// How a run ended, as data for the owner (its log lines say the same in words): one is queued on
// the query that logs "Image processing done!\n" (every task of the run has finished), or when the
// run's threads could not be started. A cancelled run queues none.
struct RunEnd {
    bool started = true;     // false: the run's threads could not be started, nothing was scored
    std::size_t listed = 0;  // the run's images
};

class ImageProcessor {
public:
    // `echo` receives a copy of every log line, followed by an empty line; nullptr for none.
    explicit ImageProcessor(std::ostream* echo = default_echo_stream(), ProcessorSettings settings = {});
    ~ImageProcessor();
    ImageProcessor(const ImageProcessor&) = delete;
    ImageProcessor& operator=(const ImageProcessor&) = delete;

    // Begins a run over the image files of `input_directory` and returns at once. Raises
    // "ImageProcessor is already running" while a run is in progress, and the listing error when
    // the folder can't be listed (the processor then stays as it was). `listing` may add the
    // other formats and the subfolders (image_listing.hpp); each record carries its shot's
    // companions. When its threads can't be started, the run logs one line and ends as failed
    // at once.
    void start(const std::filesystem::path& input_directory, Algorithm algorithm, int threshold,
               ListingOptions listing = {});

    // Begins a run over exactly `files` (paths as given: relative to the working folder or
    // absolute), in that order, without companions; otherwise as start. Each record's
    // image_path is the path as given.
    void start_files(const std::vector<std::filesystem::path>& files, Algorithm algorithm, int threshold);

    // Whether the runs started from now on use the score cache (score_cache.hpp): before any image
    // is scored, every listed file whose score is cached for the metric, at its present stamp
    // (size, times, inode: platform::FileStamp), is delivered at once; the others are scored and
    // stored. Off, nothing is read or written. A cache that another program's lock turned off
    // (score_cache.hpp) is tried again at each start.
    void use_score_cache(bool on) { use_score_cache_ = on; }
    bool uses_score_cache() const { return use_score_cache_; }

    // Whether start also counts what its listing options left out (list_shots' ListingOmissions),
    // kept in left_out() until the next start; off by default.
    void count_left_out(bool on) { count_left_out_ = on; }
    const ListingOmissions& left_out() const { return left_out_; }

    // Ends the current run at once: tasks not yet begun never run, those running stop at their
    // next stop point, nothing of the run counts as pending and none of its results reach the
    // queues any more. Never waits.
    void cancel();

    // Number of the run's tasks that have finished. Logs "Image processing done!\n" on the first
    // query after the last task of a run finished.
    int get_progress();
    bool is_done();

    // Queues one log line and echoes it.
    void log(const std::string& msg);

    // Blocks until the tasks of every run, cancelled ones included, have finished, their starter
    // threads have ended and the slots have given their buffers back. For shutting down and for
    // tests; the window never waits for image work.
    void join();

    int max_progress() const { return max_progress_; }
    const std::filesystem::path& input_directory() const { return input_directory_; }
    Algorithm algorithm() const { return algorithm_; }
    int threshold() const { return threshold_; }
    // The images of the run, relative to its folder, in listing order.
    const std::vector<std::filesystem::path>& image_filenames() const { return image_filenames_; }
    std::size_t max_parallel_scoring() const { return slots_.slot_count(); }
    ScoringSlots::Usage slot_usage() const { return slots_.usage(); }

    ConcurrentQueue<std::string> logs;
    ConcurrentQueue<ImageRecord> images;
    // Each image that could not be scored (its log line says the same); cleared by start.
    ConcurrentQueue<ImageFailure> failures;
    // The end of the run (see RunEnd); cleared by start.
    ConcurrentQueue<RunEnd> ends;

    static std::ostream* default_echo_stream();

    // True when the lower-cased name ends with ".png", ".jpg", ".jpeg" or ".bmp".
    static bool is_image_filename(const std::filesystem::path& filename);

private:
    struct Run;

    void begin(const std::filesystem::path& input_directory, Algorithm algorithm, int threshold,
               std::vector<ListedShot> shots);
    bool start_threads(const std::shared_ptr<Run>& run);
    // Delivers the shots whose scores are cached and returns the others.
    std::vector<const ListedShot*> deliver_cached(Run& run);
    ImageRecord make_record(Run& run, const ListedShot& shot, const ScoredFile& scored, std::uintmax_t file_bytes,
                            const std::optional<platform::FileStamp>& stamp);
    void fail(Run& run, const std::filesystem::path& image_path, const std::string& reason);
    void fail_start(const std::string& reason);
    void _start(const std::shared_ptr<Run>& run);
    // Scores a shot from its image; when that fails and the shot has a RAW, from the RAW (the
    // image's failure is one line that says so).
    void process_image(Run& run, const ListedShot& shot);
    // Scores a shot from its image; why it failed, or nullopt (scored, or cancelled).
    std::optional<std::string> try_process_image(Run& run, const ListedShot& shot);
    void _process_image(Run& run, const ListedShot& shot);
    void deliver(Run& run, ImageRecord record);
    void log_from(Run& run, const std::string& msg);
    void echo(const std::string& msg);
    void join_finished_starters();  // after waiting up to STARTER_GRACE for the unfinished ones
    void on_idle();

    std::ostream* echo_;
    std::mutex echo_mutex_;
    const ThreadLauncher launch_thread_;
    const std::function<void(const std::filesystem::path&)> after_scoring_;

    int max_progress_ = 0;
    std::filesystem::path input_directory_;
    Algorithm algorithm_ = DEFAULT_ALGORITHM;
    int threshold_ = 0;
    std::vector<std::filesystem::path> image_filenames_;

    std::mutex lock_;
    std::vector<std::shared_ptr<TaskHandle>> futures_;
    std::size_t unsubmitted_ = 0;
    bool done_line_owed_ = false;  // a run with images began and its "done" line isn't logged yet

    bool use_score_cache_;
    bool count_left_out_ = false;
    ListingOmissions left_out_;
    ScoreCache cache_;

    std::mutex delivery_mutex_;
    std::shared_ptr<Run> current_run_;

    struct Starter {
        std::shared_ptr<Run> run;
        std::thread thread;
    };
    std::vector<Starter> starters_;
    std::mutex starter_mutex_;              // guards each Run's starter_finished for the wait below
    std::condition_variable starter_ended_;  // a starter set its run's starter_finished

    ScoringSlots slots_;
    std::unique_ptr<ThreadPool> pool_;  // declared last: its workers end before anything they use
};

}  // namespace sharpsift
