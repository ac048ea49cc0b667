// Scores every image file of one folder in the background, one run at a time.
//
// Threads and ownership:
//  - The owner's thread (the user-interface thread) calls start, cancel, get_progress and is_done,
//    and is the only consumer of the two queues `logs` and `images`.
//  - Each run has one starter thread (_start) that submits one task per file to the run's own pool
//    of NUM_THREADS workers, then waits for the pool. The run's parameters live in a Run object
//    that its tasks share; a later start never changes what earlier tasks see.
//  - `futures_` and `unsubmitted_` are guarded by `lock_`. Deliveries into the queues are guarded
//    by `delivery_mutex_`, which cancel also takes, so that once cancel returns no task of the
//    cancelled run can put anything into the queues.
//  - At most `max_parallel_scoring()` tasks decode and score at the same time (one per core by
//    default); the others wait for a slot. Each slot keeps its decode and metric buffers for the
//    whole run, so large photos don't need fresh memory every time.
//  - The destructor cancels nothing: it waits until every task already submitted has finished.
#pragma once

#include "engine/concurrent_queue.hpp"
#include "engine/image_listing.hpp"
#include "engine/image_record.hpp"
#include "engine/thread_pool.hpp"

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift {

inline constexpr int NUM_THREADS = 16;

class ImageProcessor {
public:
    // `echo` receives a copy of every log line, followed by an empty line; nullptr for none.
    explicit ImageProcessor(std::ostream* echo = default_echo_stream(),
                            std::size_t max_parallel_scoring = default_parallel_scoring());
    ~ImageProcessor();
    ImageProcessor(const ImageProcessor&) = delete;
    ImageProcessor& operator=(const ImageProcessor&) = delete;

    // Begins a run over the image files of `input_directory` and returns at once. Raises
    // "ImageProcessor is already running" while a run is in progress, and the listing error when
    // the folder can't be listed (the processor then stays as it was). `listing` may add the
    // other formats and the subfolders (image_listing.hpp); each record carries its shot's
    // companions.
    void start(const std::filesystem::path& input_directory, const std::string& algorithm,
               int threshold, ListingOptions listing = {});

    // Ends the current run at once: tasks not yet begun never run, nothing of the run counts as
    // pending and none of its results reach the queues any more. Never waits.
    void cancel();

    // Number of the run's tasks that have finished. Logs "Image processing done!\n" on the first
    // query after the last task of a run finished.
    int get_progress();
    bool is_done();

    // Queues one log line and echoes it.
    void log(const std::string& msg);

    // Blocks until the tasks of every run, cancelled ones included, have finished and their
    // threads have ended. For shutting down and for tests; the window never waits for image work.
    void join();

    int max_progress() const { return max_progress_; }
    const std::filesystem::path& input_directory() const { return input_directory_; }
    const std::string& algorithm() const { return algorithm_; }
    int threshold() const { return threshold_; }
    // The images of the run, relative to its folder, in listing order.
    const std::vector<std::filesystem::path>& image_filenames() const { return image_filenames_; }
    const ListingOptions& listing_options() const { return listing_; }
    std::size_t max_parallel_scoring() const { return max_parallel_scoring_; }

    ConcurrentQueue<std::string> logs;
    ConcurrentQueue<ImageRecord> images;

    static std::ostream* default_echo_stream();
    static std::size_t default_parallel_scoring();

    // True when the lower-cased name ends with ".png", ".jpg", ".jpeg" or ".bmp".
    static bool is_image_filename(const std::filesystem::path& filename);

private:
    struct Run;

    void _start(const std::shared_ptr<Run>& run);
    void process_image(Run& run, const ListedShot& shot);
    void _process_image(Run& run, const ListedShot& shot);
    void deliver(Run& run, ImageRecord record);
    void log_from(Run& run, const std::string& msg);
    void echo(const std::string& msg);
    void join_finished_starters();

    std::ostream* echo_;
    std::mutex echo_mutex_;
    std::size_t max_parallel_scoring_;

    int max_progress_ = 0;
    std::filesystem::path input_directory_;
    std::string algorithm_;
    int threshold_ = 0;
    ListingOptions listing_;
    std::vector<std::filesystem::path> image_filenames_;

    std::mutex lock_;
    std::vector<std::shared_ptr<TaskHandle>> futures_;
    std::size_t unsubmitted_ = 0;

    std::mutex delivery_mutex_;
    std::shared_ptr<Run> current_run_;

    struct Starter {
        std::shared_ptr<Run> run;
        std::thread thread;
    };
    std::vector<Starter> starters_;
};

}  // namespace sharpsift
